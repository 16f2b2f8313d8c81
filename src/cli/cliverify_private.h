// Shared inside the verify command only: the report of the check (opctl/pmverify.h) as text for a
// person or as one JSON document for a script. Same thread rules as cli/cliverify.h.
#pragma once

#include <iosfwd>

#include "opctl/pmverify.h"

namespace cli::verify {

using Report = opctl::PMVERIFY_REPORT;

// The report's verdict: CLI_EXIT_OK, CLI_EXIT_DAMAGED or CLI_EXIT_FAILED (cancelled, or a set
// without entries).
int exit_status_of(const Report& report);

void print_text(const Report& report, std::ostream& out);
void print_json(const Report& report, std::ostream& out);

}  // namespace cli::verify
