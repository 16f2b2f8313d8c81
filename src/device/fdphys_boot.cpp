// The boot sectors a format writes. The parameter block comes from the format table; the boot
// code is the same in all four: these are data disks, and a machine started from one is told so
// and restarts on a key press.
#include <string_view>

#include "device/fdphys.h"

namespace {

// Real-mode x86 boot code, loaded by the BIOS at 0000:7C00 and entered through the jump at
// offset 0 (EB 3C 90 → offset 0x3E, where this code is placed).
constexpr std::size_t kCodeOffset = 0x3E;
constexpr BYTE kBootCode[] = {
    0xFA,              // 3E  cli
    0x31, 0xC0,        // 3F  xor  ax, ax
    0x8E, 0xD8,        // 41  mov  ds, ax          ; the message is addressed from segment 0
    0x8E, 0xD0,        // 43  mov  ss, ax
    0xBC, 0x00, 0x7C,  // 45  mov  sp, 7C00h       ; stack grows down below the loaded sector
    0xFB,              // 48  sti
    0xFC,              // 49  cld                  ; lodsb walks forward
    0xBE, 0x64, 0x7C,  // 4A  mov  si, 7C64h       ; the message at offset 64h
    0xAC,              // 4D  next: lodsb
    0x84, 0xC0,        // 4E  test al, al          ; zero ends the message
    0x74, 0x09,        // 50  jz   wait (5B)
    0xB4, 0x0E,        // 52  mov  ah, 0Eh         ; video BIOS: write character as teletype
    0xBB, 0x07, 0x00,  // 54  mov  bx, 0007h       ; page 0, light grey
    0xCD, 0x10,        // 57  int  10h
    0xEB, 0xF2,        // 59  jmp  next (4D)
    0x30, 0xE4,        // 5B  wait: xor ah, ah     ; keyboard BIOS: wait for a key
    0xCD, 0x16,        // 5D  int  16h
    0xCD, 0x19,        // 5F  int  19h             ; bootstrap loader: start the machine again
    0xF4,              // 61  halt: hlt            ; only reached if int 19h returns
    0xEB, 0xFD,        // 62  jmp  halt (61)
};
constexpr std::size_t kMessageOffset = 0x64;
constexpr std::string_view kMessage =
    "\r\nThis is not a system disk.  Remove it and press any key to restart.\r\n";

static_assert(kCodeOffset + sizeof kBootCode == kMessageOffset);
static_assert(kMessageOffset + kMessage.size() + 1 <= 510);

constexpr void put_text(std::array<BYTE, 512>& s, std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) s[at + i] = BYTE(text[i]);
}

constexpr std::array<BYTE, 512> make_boot_sector(const platform::FloppyFormat& format) {
    std::array<BYTE, 512> s{};
    s[0] = 0xEB;
    s[1] = BYTE(kCodeOffset - 2);
    s[2] = 0x90;
    put_text(s, 3, "IBM 20.0");
    platform::put_floppy_parameter_block(format, s);
    for (std::size_t i = 0; i < sizeof kBootCode; ++i) s[kCodeOffset + i] = kBootCode[i];
    put_text(s, kMessageOffset, kMessage);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

constexpr std::array<BYTE, 512> boot_of(USHORT mediaid) {
    return make_boot_sector(*platform::find_floppy_format(mediaid));
}

}  // namespace

std::array<BYTE, 512> fdphys_boot_sector(const platform::FloppyFormat& format) {
    return make_boot_sector(format);
}

constinit const std::array<BYTE, 512> boot360 = boot_of(FDPHYS_MEDIA_360K);
constinit const std::array<BYTE, 512> boot720 = boot_of(FDPHYS_MEDIA_720K);
constinit const std::array<BYTE, 512> boot12 = boot_of(FDPHYS_MEDIA_12M);
constinit const std::array<BYTE, 512> boot144 = boot_of(FDPHYS_MEDIA_144M);
