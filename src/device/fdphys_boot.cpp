// The boot sector templates of the four standard formats. The parameter block differs per
// format; the boot code is the same in all four: these are data disks, and a machine started
// from one is told so and restarts on a key press.
#include <string_view>

#include "device/fdphys.h"

namespace {

struct BootParameters {
    BYTE sectors_per_cluster;
    USHORT root_entries;
    USHORT total_sectors;
    BYTE media_descriptor;
    USHORT sectors_per_fat;
    USHORT sectors_per_track;
    ULONG serial;
};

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

constexpr void put16(std::array<BYTE, 512>& s, std::size_t at, unsigned value) {
    s[at] = BYTE(value & 0xFF);
    s[at + 1] = BYTE(value >> 8 & 0xFF);
}

constexpr void put32(std::array<BYTE, 512>& s, std::size_t at, ULONG value) {
    put16(s, at, value & 0xFFFF);
    put16(s, at + 2, value >> 16);
}

constexpr void put_text(std::array<BYTE, 512>& s, std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) s[at + i] = BYTE(text[i]);
}

constexpr std::array<BYTE, 512> make_boot_sector(const BootParameters& p) {
    std::array<BYTE, 512> s{};
    s[0] = 0xEB;
    s[1] = BYTE(kCodeOffset - 2);
    s[2] = 0x90;
    put_text(s, 3, "IBM 20.0");
    put16(s, 11, 512);                 // bytes per sector
    s[13] = p.sectors_per_cluster;
    put16(s, 14, 1);                   // reserved sectors
    s[16] = 2;                         // FATs
    put16(s, 17, p.root_entries);
    put16(s, 19, p.total_sectors);
    s[21] = p.media_descriptor;
    put16(s, 22, p.sectors_per_fat);
    put16(s, 24, p.sectors_per_track);
    put16(s, 26, 2);                   // heads
    put32(s, 28, 0);                   // hidden sectors
    put32(s, 32, 0);                   // large total sectors
    s[36] = 0;                         // drive number
    s[37] = 0;
    s[38] = 0x29;                      // extended boot signature: serial, label and type follow
    put32(s, 39, p.serial);
    put_text(s, 43, "NO NAME    ");
    put_text(s, 54, "FAT     ");
    for (std::size_t i = 0; i < sizeof kBootCode; ++i) s[kCodeOffset + i] = kBootCode[i];
    put_text(s, kMessageOffset, kMessage);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

}  // namespace

const std::array<BYTE, 512> boot360 = make_boot_sector({2, 112, 720, 0xFD, 2, 9, 0xE23ECC15});
const std::array<BYTE, 512> boot720 = make_boot_sector({2, 112, 1440, 0xF9, 3, 9, 0xA23E1C14});
const std::array<BYTE, 512> boot12 = make_boot_sector({1, 224, 2400, 0xF9, 7, 15, 0xE2035C15});
const std::array<BYTE, 512> boot144 = make_boot_sector({1, 224, 2880, 0xF0, 9, 18, 0x220FE014});
