// The floppy logical layer: lays a backup set out on a sequence of floppy disks and reads it
// back. A set is a run of numbered block files of 32 768 bytes ("BLK00001.CVB", ...) spread over
// the disks, block ids running on across disks (disk n holds blocks (n-1)*M+1 to n*M, M blocks
// per disk of the media type), and one index file "BAKINDEX.CVB" on the last disk that lists
// every entry with its attributes, timestamps, sizes and where its data and EAs begin. File data
// and EA values form one stream, compressed (or stored plainly) and cut into the blocks; each
// block carries three Reed-Solomon check rows. Beside the index lies its protected copy
// "BAKINDEX.CVR": the same bytes in block-sized pieces with the same check rows, read (and
// corrected) when the index itself does not read cleanly. docs/format.md describes the bytes.
//
// Two sets never mix: a disk that receives blocks or the index of a set keeps nothing readable
// of an older one (its index and foreign block files go before anything is written), the first
// disk of a new set takes every other index of an image-set folder with it, the index disk of an
// image set ends the folder (disks above it go), and reading never creates a disk.
// An image-set folder keeps its last good set until a new one is complete: the new set's disks
// are written beside it (platform/floppy_imageset.h) and replace the old set's disks once the new
// index is written; a write volume closed before that leaves the old set as it was.
//
// Every operation returns one of the FDLOGIC_RC_ statuses (2 = success). Records, names and
// handles live in the module heap, created when a volume opens and destroyed when it closes: a
// handle or entry is valid until deinit_fdlogic.
//
// Everything read from a set is untrusted: index fields are bounded by the bytes that are there,
// a damaged block or record ends in a status, never in a read or write out of bounds.
//
// Threads: module-wide state (the heap, the Reed-Solomon row length), so one volume is open at a
// time and all its calls come from one thread (the operation thread). Only the abort flag is
// read from another thread's writes.
#pragma once

#include <cstdint>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/cvtime.h"
#include "platform/basetypes.h"

// Statuses.
inline constexpr ULONG FDLOGIC_RC_OK = 2;
inline constexpr ULONG FDLOGIC_RC_DISK_FULL = 3;  // disk completed and written, next needed;
                                                  // space check: index does not fit here
inline constexpr ULONG FDLOGIC_RC_UNFORMATTED = 4;
inline constexpr ULONG FDLOGIC_RC_NOT_READY = 5;  // no floppy in the drive
inline constexpr ULONG FDLOGIC_RC_NO_MEMORY = 7;
inline constexpr ULONG FDLOGIC_RC_END_OF_LIST = 8;
inline constexpr ULONG FDLOGIC_RC_NOT_FOUND = 9;       // index or block file not on this disk
inline constexpr ULONG FDLOGIC_RC_UNCORRECTABLE = 10;  // block loading only
inline constexpr ULONG FDLOGIC_RC_CORRECTED = 11;      // block loading only
inline constexpr ULONG FDLOGIC_RC_BAD_MEDIA = 12;      // bad media id; unreadable data; a set
                                                       // whose compression method is unknown
inline constexpr ULONG FDLOGIC_RC_NO_MORE_EAS = 13;
inline constexpr ULONG FDLOGIC_RC_WRITE_ERROR = 14;
inline constexpr ULONG FDLOGIC_RC_READ_ERROR = 15;  // block loading only
inline constexpr ULONG FDLOGIC_RC_ABORTED = 16;
inline constexpr ULONG FDLOGIC_RC_SHORT_WRITE = 17;
inline constexpr ULONG FDLOGIC_RC_WRITE_PROTECTED = 18;
inline constexpr ULONG FDLOGIC_RC_WRONG_MEDIA = 19;
inline constexpr ULONG FDLOGIC_RC_BAD_VERSION = 20;
inline constexpr ULONG FDLOGIC_RC_INDEX_DAMAGED = 21;  // reading: the index is damaged; the
                                                       // volume holds the entries before it
inline constexpr ULONG FDLOGIC_RC_EARLIER_DISK = 22;   // writing: the disk in the drive holds an
                                                       // earlier disk of the set being written

// init_fdlogic commands.
inline constexpr ULONG FDLOGIC_CMD_WRITE = 1;
inline constexpr ULONG FDLOGIC_CMD_READ = 2;

// Compression methods of a set.
inline constexpr ULONG FDLOGIC_COMPR_NONE = 0;
inline constexpr ULONG FDLOGIC_COMPR_LZS = 2;

// Block file geometry: 32 rows of 1 024 bytes, rows 0-28 data, rows 29-31 check bytes.
inline constexpr ULONG FDLOGIC_BLOCK_SIZE = 32768;
inline constexpr ULONG FDLOGIC_ROW_SIZE = 1024;
inline constexpr UCHAR FDLOGIC_BLOCK_ROWS = 32;
inline constexpr ULONG FDLOGIC_DATA_AREA = 29696;

// Index file format.
inline constexpr ULONG FDLOGIC_INDEX_VERSION = 1;
inline constexpr ULONG FDLOGIC_INDEX_HEADER_SIZE = 16;
inline constexpr ULONG FDLOGIC_ENTRY_RECORD_SIZE = 52;  // plus the name
inline constexpr ULONG FDLOGIC_EA_RECORD_SIZE = 37;     // plus the EA name
inline constexpr UCHAR FDLOGIC_ENTRY_RECORD_TYPE = 7;
inline constexpr UCHAR FDLOGIC_EA_RECORD_TYPE = 8;
inline constexpr UCHAR FDLOGIC_LAST_ENTRY_FLAG = 0x80;

// The index's protected copy: the index bytes, then as much of the stored stream's end text as
// fits, then zeros, cut into pieces of FDLOGIC_DATA_AREA bytes, each piece a block file's data
// rows followed by its three check rows (FDLOGIC_BLOCK_SIZE bytes per piece).
inline constexpr char FDLOGIC_INDEX_NAME[] = "BAKINDEX.CVB";
inline constexpr char FDLOGIC_INDEX_COPY_NAME[] = "BAKINDEX.CVR";

// Media ids (shared with the floppy device layer): 1 = 360 KB, 2 = 720 KB, 3 = 1.44 MB,
// 4 = 1.2 MB; 7 = unformatted or unknown, never accepted for a volume.
struct FDLOGIC_MEDIATYPE {
    ULONG mediaid;
    ULONG mediabuffsize;  // raw capacity of the floppy
    ULONG maxblockid;     // block files per disk, M
};
// The entry of `mediaid`, or null for an id other than 1 to 4.
const FDLOGIC_MEDIATYPE* find_fdlogic_mediatype(ULONG mediaid);

// ---------------------------------------------------------------------------------------------
// Records

struct FDLOGIC_EAENTRY;
using FDLOGIC_HEAENTRY = FDLOGIC_EAENTRY*;

// One extended attribute of an entry; chained in write order.
struct FDLOGIC_EAENTRY {
    PSZ name = nullptr;                      // NUL-terminated copy owned by the record
    ULONG namesize = 0;                      // without the NUL
    ULONG bytecount = 0;                     // uncompressed bytes written for the value
    ULONG comprcount = 0;                    // compressed bytes produced for them
    UCHAR xattrcount = 0;                    // not used
    ULONG blockid = 0;                       // block in which the value begins
    ULONG startblockid = 0, endblockid = 0;  // disk on which the value ended (memory only)
    ULONG maxblockid = 0;                    // not set
    ULONG blockoffset = 0;                   // compressed offset of the start (information)
    ULONG uncompressedblockoffset = 0;       // uncompressed bytes of the block before the start
    PBYTE blockstart = nullptr, blockend = nullptr, blockpos = nullptr;  // not set
    ULONG eadatalen = 0;  // EA length given when it was opened for writing
    ULONG diskseqid = 0;  // disk on which the value begins
    ULONG eastate = 0;    // state given when it was closed (the engines' meaning)
    FDLOGIC_HEAENTRY next = nullptr;
};

struct FDLOGIC_VOLENTRY;
using FDLOGIC_HVOLENTRY = FDLOGIC_VOLENTRY*;

// One backed-up file or directory; chained in the order the entries were opened for writing.
struct FDLOGIC_VOLENTRY {
    UCHAR flags = 0;    // the engine's flags; the index writer sets 0x80 on the last entry
    ULONG osflags = 0;  // attributes; only the low 8 bits travel through the index
    PSZ name = nullptr;
    ULONG namesize = 0;
    CVTIME_TIMESTAMP create_time = 0, read_time = 0, write_time = 0;
    ULONG bytecount = 0;                     // uncompressed data bytes written for the file
    ULONG comprcount = 0;                    // compressed bytes produced for them
    UCHAR xattrcount = 0;                    // EA entries in ealist
    ULONG blockid = 0;                       // block in which the data begins
    ULONG startblockid = 0, endblockid = 0;  // disk on which the data ended (memory only)
    ULONG maxblockid = 0;                    // not set
    ULONG blockoffset = 0;
    ULONG uncompressedblockoffset = 0;
    PBYTE blockstart = nullptr, blockend = nullptr, blockpos = nullptr;  // not set
    ULONG filedatalen = 0;  // file length given when the entry was opened
    ULONG diskseqid = 0;    // disk on which the data begins
    FDLOGIC_HEAENTRY ealist = nullptr;
    ULONG filestate = 0;  // state given when the file was closed (the engines' meaning)
    FDLOGIC_HVOLENTRY next = nullptr;
};

// The index file while it is written or read. Writing: bytes gather in `buffer` and go to the
// open file whenever it holds a block's worth (with no file attached they simply gather, which
// is how tests and tools build an index in memory). Reading: `buffer` holds the whole file and
// `pos` the read position; a short record or a record of the wrong type sets `damaged`.
struct FDLOGIC_INDEXFILE {
    std::vector<BYTE> buffer;
    std::vector<BYTE>* keep = nullptr;  // writing: also receives every byte sent to the file
    std::size_t pos = 0;
    ULONG hfile = 0;        // open file while writing
    BOOL attached = FALSE;  // hfile is open
    BOOL failed = FALSE;    // a write to the file failed
    BOOL damaged = FALSE;   // reading met a truncated or malformed record
};
using FDLOGIC_HINDEXFILE = FDLOGIC_INDEXFILE*;

// One open backup set.
struct FDLOGIC_VOLUME {
    FDLOGIC_HINDEXFILE indexfile = nullptr;  // the index while it is read during opening
    LONG indexsize = 0;                      // always 0
    ULONG cmd = 0;                           // 1 writing, 2 reading
    char drive = 0;
    LONG filecount = 0;      // writing: entries closed; reading: the index header's entry count
    LONG bytecount = 0;      // writing: uncompressed data bytes of all closed files (wraps)
    LONG comprcount = 0;     // not maintained
    LONG blockid = 0;        // writing: block being filled; reading: block in the media buffer
    LONG curblockid = 0;     // not maintained
    ULONG startblockid = 0;  // writing: first block of the current disk
    ULONG endblockid = 0;    // writing: last block slot of the current disk
    LONG blockoffset = 0;    // compressed bytes in the current block
    ULONG uncompressedblockoffset = 0;  // uncompressed bytes taken into the current block
    FDLOGIC_HVOLENTRY first_entry = nullptr;
    FDLOGIC_HVOLENTRY current_entry = nullptr;  // entry opened for writing last (list tail)
    ULONG mediaid = 0;
    ULONG comprid = 0;        // reading: from the index header
    void* curfile = nullptr;  // not used
    PBYTE mediabuffer = nullptr;
    ULONG mediabuffsize = 0;
    ULONG mediabuffuncompressedcount = 0;  // reading: valid bytes in the media buffer
    ULONG maxblockid = 0;                  // M
    PBYTE blockstart = nullptr;            // writing: current block in the media buffer
    PBYTE blockend = nullptr;              // writing: end of its data area
    PBYTE blockpos = nullptr;              // writing: next free byte of it
    ULONG diskseqid = 0;                   // current disk, from 1
    ULONG versionid = 0;
    PVOID comprhistory = nullptr;  // compression work area
    // Beyond the record as the format needs it:
    BOOL streamended = FALSE;   // the last block's unit has been ended (it is ended once)
    BOOL indexdisk = FALSE;     // the index moved to a disk of its own (diskseqid names it)
    BOOL indexdamaged = FALSE;  // reading: the index was damaged; the list ends before the damage
    BOOL indexcopy = FALSE;     // reading: the entries come from the copy "BAKINDEX.CVR", as the
                                // index itself did not read cleanly
    ULONG indexcopyrows = 0;    // reading: rows of the copy corrected on the way (indexcopy)
    ULONG headerdisks = 0;      // reading: the disk count the index header names
    BOOL diskcountdamaged = FALSE;  // reading: no set has `headerdisks` disks (0, more than
                                    // five-digit block ids reach, or on an image-set folder not
                                    // the disk the index lies on); `diskseqid` then holds the
                                    // highest disk the entries name (at least 1) instead
    BOOL stopped = FALSE;       // writing: the backup was stopped before its end; its index
                                // does not replace an older set an image-set folder holds
};
using FDLOGIC_HVOLUME = FDLOGIC_VOLUME*;

// A file opened for writing or reading; the handle carries the stream position.
struct FDLOGIC_FILE {
    ULONG bytecount = 0;      // writing: bytes written through the handle; reading: the entry's
    void* curfile = nullptr;  // not used
    ULONG blockoffset = 0;    // writing: entry's starting compressed offset; reading: bytes taken
                              // from the current block by the last read
    ULONG uncompressedblockoffset = 0;  // uncompressed bytes of the block before the position
    ULONG curblockoffset = 0;           // writing: compressed bytes in the current block
    ULONG blockid = 0;     // writing: block where the data began; reading: block of next byte
    ULONG curblockid = 0;  // writing: block being filled; reading: block in the media buffer
    ULONG maxblockid = 0;  // M
    ULONG startblockid = 0, endblockid = 0;  // writing: current disk's first and last slot;
                                             // reading (endblockid): a block the entry's
                                             // data certainly reaches
    ULONG comprcount = 0;                    // writing: compressed bytes produced
    UCHAR xattrcount = 0;                    // writing: EAs closed on the handle
    char drive = 0;
    ULONG endcount = 0;  // reading: the entry's comprcount
    ULONG mediaid = 0;
    PBYTE mediabuffer = nullptr;
    ULONG mediabuffsize = 0;
    ULONG mediabuffuncompressedcount = 0;
    PBYTE blockstart = nullptr, blockend = nullptr, blockpos = nullptr;
    ULONG comprid = 0;
    char driveid = 0;        // not used
    ULONG diskseqid = 0;     // disk on which the entry's data began
    ULONG curdiskseqid = 0;  // current disk
    FDLOGIC_HEAENTRY ealist = nullptr;
    FDLOGIC_HEAENTRY curea = nullptr;  // EA entry opened last
    ULONG cmd = 0;
    PVOID comprhistory = nullptr;
};
using FDLOGIC_HFILE = FDLOGIC_FILE*;

// An EA value opened for writing or reading, on an open file handle.
struct FDLOGIC_EA {
    ULONG bytecount = 0;
    void* curfile = nullptr;
    ULONG blockoffset = 0;
    ULONG uncompressedblockoffset = 0;
    ULONG curblockoffset = 0;
    ULONG blockid = 0;
    ULONG curblockid = 0;
    ULONG maxblockid = 0;
    ULONG startblockid = 0, endblockid = 0;
    ULONG comprcount = 0;
    UCHAR xattrcount = 0;
    char drive = 0;
    ULONG endcount = 0;
    ULONG mediaid = 0;
    PBYTE mediabuffer = nullptr;
    ULONG mediabuffsize = 0;
    ULONG mediabuffuncompressedcount = 0;
    PBYTE blockstart = nullptr, blockend = nullptr, blockpos = nullptr;
    ULONG comprid = 0;
    char driveid = 0;
    ULONG diskseqid = 0;
    ULONG curdiskseqid = 0;
    PVOID comprhistory = nullptr;
};
using FDLOGIC_HEA = FDLOGIC_EA*;

// ---------------------------------------------------------------------------------------------
// Volume

// Opens a volume on drive `driveid` for writing (cmd 1, with compression method `comprid`, 0 or
// 2) or reading (cmd 2: the index is read from the disk in the drive; the method comes from the
// index, `comprid` only chooses how the work area starts; `diskseqid` receives the number of
// disks of the set). `mediaid` (1 to 4) decides the media buffer size and M. Statuses: 2; 7 no
// memory; 9 no index file (reading); 12 a media id other than 1 to 4, a writing method other
// than 0 and 2, or a set whose index names another method or holds no complete entry (reading);
// 20 index version not 1; 21 (reading) the index is damaged (cut short, a wrong record type, an
// entry count that does not match its records): the volume is handed out all the same, holding
// the complete entries before the damage (an entry whose records are incomplete is left out),
// with `indexdamaged` set. Only on 2 and 21 is a volume handed out, and it is closed with
// deinit_fdlogic either way (any other command: 2 and none). One volume at a time.
// Reading takes "BAKINDEX.CVB" when it reads and parses cleanly. When it is there but does not
// (a read error, a bad record, cut short, any status but 2), the copy "BAKINDEX.CVR" is read with
// its rows corrected: a copy that parses cleanly is used instead (2, with `indexcopy` set and
// `indexcopyrows` counting the corrected rows); when both are damaged the one that yields more
// complete entries is used (the index on a tie) with the statuses above. A disk without
// "BAKINDEX.CVB" is not opened through a copy alone (9): a copy without its index is no set.
ULONG init_fdlogic(char driveid, FDLOGIC_HVOLUME* volhandle, ULONG cmd, ULONG comprid,
                   ULONG mediaid, PULONG diskseqid);

// Frees everything of the volume and destroys the module heap (every handle and entry with it).
// 2.
ULONG deinit_fdlogic(FDLOGIC_HVOLUME volhandle);

// Tells the drive behind `drive` which disk the layer needs: a disk number from 1, or
// platform::FLOPPY_LAST_DISK for the last disk of the set. An image-set folder loads that disk;
// image files, devices and hard-drive letters ignore it. Called before a disk is written, before
// a block is loaded and before the index is read or written.
void select_fdlogic_disk(char drive, ULONG disknum);
// Parity disks (media/cvparity.h). A set written to an image-set folder by the next volume
// opened for writing gets `parity` parity disks (0 to 3; more is taken as 3), PARITY1.IMG ...,
// written after its index; a set written to a floppy device gets them made once its index is
// written, each then written to the disk in the drive by write_fdlogic_parity_disk as the user
// puts it in; a single image file gets none (a log line says so).
void set_fdlogic_parity(ULONG parity);
ULONG query_fdlogic_parity_wanted();
// The parity disks of the set just written to a floppy device that wait for their disks (0
// after an image-set folder's set, which has them written already).
ULONG query_fdlogic_parity_pending();
// Writes parity disk `number` (1 to the count pending) to the disk in `drive`, the whole disk:
// 2; 4 unformatted (format it and call again), 5 no disk, 18 write protected, 19 a disk of
// another kind, 22 the disk is a data disk of the set just written, 14 a write failed.
ULONG write_fdlogic_parity_disk(char drive, ULONG number);
// Where the layer's own lines go (a disk rebuilt from the parity disks, parity left out); an
// empty function drops them. Called on the operation thread.
void set_fdlogic_log(std::function<void(const std::string& line)> sink);

// What the parity disks of the set in an image-set folder can do, disk by disk.
struct FDLOGIC_PARITYDISK {
    std::string name;      // "disk 3", "parity disk 1"
    std::string problem;   // "" when the disk is there and sound, else "missing", "damaged", ...
    bool rebuildable = false;  // the others as they are could rebuild it
};
struct FDLOGIC_PARITYSTATE {
    ULONG disks = 0, parity = 0;
    std::vector<FDLOGIC_PARITYDISK> list;  // the data disks, then the parity disks
};
// 2, or 9 when the drive is no image-set folder or holds no sound parity disk.
ULONG query_fdlogic_parity(char drive, FDLOGIC_PARITYSTATE* state);
// Rebuilds every missing or damaged disk of the set in an image-set folder (data and parity
// disks) as a freshly formatted image holding the same files; `done` names each. When no parity
// disk of the set can be read, `parity` (1 to 3) new ones are made from its data disks, the
// same as the backup made (0: none). 2; 9 no parity disks (or no set); 10 more disks lost than
// the parity disks can rebuild (nothing written); 14 an image could not be written.
ULONG repair_fdlogic_set(char drive, ULONG parity, std::vector<std::string>& done);

// The disk by number that select_fdlogic_disk was last asked for since init_fdlogic (the disk
// being written or read), 0 before any; for a progress display, from any thread.
ULONG query_fdlogic_selected_disk();
// File data written into the stream that still waits in the media buffer for its disk (a disk
// is written when its last block is full); for a progress display that counts the bytes on
// disk, from any thread. init_fdlogic starts it at 0.
std::uint64_t query_fdlogic_pending_bytes();
// The files of a backup set (block files, index and its copy) on the disk in drive `driveid`,
// for a question before disk `disknum` of a set is written over it; 0 for a blank or unreadable
// disk, and for one that holds an earlier disk of the set being written (the writer refuses it).
ULONG query_fdlogic_set_files(char driveid, ULONG disknum);
void reset_fdlogic_pending_bytes();
// Threads that compress a set being written (0, the default: one per core); read when a volume
// opens for writing. The set written is the same, byte for byte, for every count.
void set_fdlogic_threads(ULONG threads);
ULONG query_fdlogic_threads();

// ---------------------------------------------------------------------------------------------
// Entry lists

// Copies the first entry's name into `name` (at most namesize-1 characters, always terminated
// when namesize > 0) and its fields, and hands the entry out. 2, or 8 for an empty list (outputs
// untouched).
ULONG get_fdlogic_first(FDLOGIC_HVOLUME volhandle, FDLOGIC_HVOLENTRY* firstvolentry, PSZ name,
                        ULONG namesize, PUCHAR flags, PULONG osflags, CVTIME_PTIMESTAMP create_time,
                        CVTIME_PTIMESTAMP read_time, CVTIME_PTIMESTAMP write_time, PULONG origsize,
                        PULONG comprcount, PULONG xattrcount, PULONG diskseqid, PULONG filestate);
// The same for the entry after `hvolentry`; 8 after the last.
ULONG get_fdlogic_next(FDLOGIC_HVOLENTRY hvolentry, FDLOGIC_HVOLENTRY* nextvolentry, PSZ name,
                       ULONG namesize, PUCHAR flags, PULONG osflags, CVTIME_PTIMESTAMP create_time,
                       CVTIME_PTIMESTAMP read_time, CVTIME_PTIMESTAMP write_time, PULONG origsize,
                       PULONG comprcount, PULONG xattrcount, PULONG diskseqid, PULONG filestate);

// First EA entry of the entry opened in `fhandle`: name (bounded as above), its eadatalen and
// eastate. 2, or 13 with `firsteaentry` null when there is none.
ULONG get_fdlogic_firstea(FDLOGIC_HFILE fhandle, FDLOGIC_HEAENTRY* firsteaentry, PSZ name,
                          ULONG namesize, PULONG ealen, PULONG eastate);
// The EA entry after `cureaentry`; 13 (and null) after the last.
ULONG get_fdlogic_nextea(FDLOGIC_HEAENTRY cureaentry, FDLOGIC_HEAENTRY* nexteaentry, PSZ name,
                         ULONG namesize, PULONG ealen, PULONG eastate);

// Append `newentry` at the tail of the chain that starts at `head` (head must not be null). 2.
ULONG insert_fdlogic_volentry(FDLOGIC_HVOLENTRY head, FDLOGIC_HVOLENTRY newentry);
ULONG insert_fdlogic_eaentry(FDLOGIC_HEAENTRY head, FDLOGIC_HEAENTRY newentry);

// Free every record of the chain with its name (and, for entries, its EA chain). 2.
ULONG delete_fdlogic_vollist(FDLOGIC_HVOLENTRY head);
ULONG delete_fdlogic_ealist(FDLOGIC_HEAENTRY head);

// ---------------------------------------------------------------------------------------------
// Index

// The space check, after flush_fdlogic_mediabuffer. 2 when the index and its copy (the index
// alone when the two would not fit on a whole disk) fit into the block slots that the data left
// free on the current disk. Otherwise the two move to a disk of their own
// (the next disk number, all its slots free; diskseqid names it) and the answer is 3, so that
// the caller asks for that disk; the repeated check answers 2. 14 when the index would not fit
// even on an empty disk.
ULONG querry_fdlogic_indexusage(FDLOGIC_HVOLUME volhandle);

// Size in bytes of the index file for the chain starting at `volentry` (16 for an empty chain);
// bytes of the EA records of a chain (0 for none). Saturate at 0xFFFFFFFF.
ULONG calculate_fdlogic_indexusage(FDLOGIC_HVOLUME volhandle, FDLOGIC_HVOLENTRY volentry);
ULONG calculate_fdlogic_eausage(FDLOGIC_HEAENTRY eaentry);

// Writes the index file on disk `diskseqid` of the set (the drive is told to load it and the
// media type is checked first, as before a disk of blocks), then its protected copy "BAKINDEX.CVR"
// beside it, unless index and copy together would be larger than a whole disk (an index of more
// than about half a disk is written alone). The disk first gives up the block files that are not
// this set's blocks on it (all of them when the index is alone there), and on an image-set folder
// the disks above it, an older set's tail, are removed. A disk that holds an earlier disk of the
// set is refused as write_fdlogic_mediabuf refuses it (22). 2; 4, 5, 14, 19 from the media check; 18
// or 14 when an older set's file or disk cannot be removed (no index is written then); 14 when a
// file cannot be created or written (neither the index nor its copy remains then).
ULONG write_fdlogic_indexfile(FDLOGIC_HVOLUME volhandle);

// The state of one index file on the index disk.
inline constexpr ULONG FDLOGIC_INDEX_ABSENT = 0;      // no such file
inline constexpr ULONG FDLOGIC_INDEX_CLEAN = 1;       // reads and parses cleanly as it is
inline constexpr ULONG FDLOGIC_INDEX_CORRECTED = 2;   // the copy: parses cleanly once `rows` of
                                                      // its rows are corrected
inline constexpr ULONG FDLOGIC_INDEX_UNREADABLE = 3;  // a read error, cut short, a bad record, a
                                                      // piece of the copy beyond correction, or
                                                      // a header (version, method) no set has

struct FDLOGIC_INDEXFILESTATE {
    ULONG state = FDLOGIC_INDEX_ABSENT;  // FDLOGIC_INDEX_*
    ULONG rows = 0;     // the copy: rows corrected (also when a later piece is beyond correction)
    ULONG entries = 0;  // complete entry records the file yields (with their EA records)
};
// Both index files of the disk in the drive.
struct FDLOGIC_INDEXSTATE {
    FDLOGIC_INDEXFILESTATE index;  // "BAKINDEX.CVB"
    FDLOGIC_INDEXFILESTATE copy;   // "BAKINDEX.CVR"
};

// Reads both index files on the last disk of the set in drive `driveid` (the drive is told to
// load it, as when a set is opened for reading) and tells their states in `state`, without
// opening a volume. May be called with or without a volume open (the records it reads live in a
// heap of the call's own, gone when it returns; an open volume's records and heap stay as they
// were). 2 (also when neither file is there: both ABSENT), or 7 when memory for the
// records or the work area runs out (`state` then undefined).
ULONG query_fdlogic_indexstate(char driveid, FDLOGIC_INDEXSTATE* state);

// Header, entry and EA record writers; 2 or 14 (the write to the file failed).
ULONG write_fdlogic_indexheader(FDLOGIC_HINDEXFILE indexfile, ULONG versionid, ULONG comprid,
                                ULONG diskseqid, ULONG entrycount);
ULONG write_fdlogic_indexentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HVOLENTRY volentry);
ULONG write_fdlogic_eaentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HEAENTRY eaentry);

// Read up to `count` entry records (each with its EA records) from the read position into a new
// chain handed out in `volentry` (null when none). A truncated or malformed record (short read,
// name longer than the bytes left, wrong record type, missing EA records) sets `damaged` and
// ends the chain at the last complete entry. 2, or 7 when an allocation fails (the chain read so
// far is handed out). Requires an open volume (the records go to the module heap).
ULONG read_fdlogic_indexentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HVOLENTRY* volentry,
                              ULONG count);
// Read `xattrcount` EA records into a new chain in `eaentry`; a record that is not complete
// sets `damaged` and is left out. 2 or 7.
ULONG read_fdlogic_eaentry(FDLOGIC_HINDEXFILE indexfile, FDLOGIC_HEAENTRY* eaentry,
                           ULONG xattrcount);

// ---------------------------------------------------------------------------------------------
// Writing (volume opened with cmd 1)
//
// How the backup engine writes one entry:
//   openwrite_fdlogic_file(vol, &fh, name, ...);
//   while (bytes left) {
//       rc = write_fdlogic_file(fh, p, n, &disk, &taken);  p += taken; n -= taken;
//       if (rc == 3) ask for disk `disk`;                 // the disk before it is complete
//       else if (rc != 2) { deal with it; rewrite_fdlogic_file(fh, &disk) until it gives 2; }
//   }
//   per EA: openwrite_fdlogic_ea(fh, ..., &hea); write_fdlogic_ea ...; close_fdlogic_ea(fh, hea,
//   s); close_fdlogic_file(vol, fh, state);
// At the end: flush_fdlogic_mediabuffer, querry_fdlogic_indexusage, write_fdlogic_indexfile,
// each repeated after the user's answer until it gives 2, then deinit_fdlogic.

// Creates an entry at the volume's stream position, appends it to the list and opens a handle
// on it. 2 or 7 (nothing linked).
ULONG openwrite_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE* fhandle, PCSZ name,
                             ULONG namesize, UCHAR flags, ULONG osflags,
                             CVTIME_TIMESTAMP create_time, CVTIME_TIMESTAMP read_time,
                             CVTIME_TIMESTAMP write_time, ULONG filelen);

// Appends `buflen` bytes to the stream. `writecount` receives the bytes taken, `disknum` the
// current disk number. 2 all taken; 3 the disk was completed and written, the rest waits for
// disk `disknum`; 4, 5, 14, 16, 17, 18, 19 writing the disk failed (the disk's blocks stay in
// the media buffer for rewrite_fdlogic_file). A disk left unwritten by an earlier failure is
// written first (3 on success, with nothing taken).
ULONG write_fdlogic_file(FDLOGIC_HFILE fhandle, const BYTE* buf, ULONG buflen, PULONG disknum,
                         PULONG writecount);

// After a failed disk write: writes the disk again to whatever disk is in the drive and moves on
// to the next disk. 2 (also when nothing was pending) or the failure status; `disknum` receives
// the current disk number.
ULONG rewrite_fdlogic_file(FDLOGIC_HFILE fhandle, PULONG disknum);

// Completes the entry (writing) and hands the position back to the volume; frees the handle. 2.
ULONG close_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE fhandle, ULONG filestate);

// Creates an EA entry on the file's entry at the file handle's position and opens an EA handle.
// 2, or 7 (no memory, or the entry already has 255 EAs, all its EA count can hold).
ULONG openwrite_fdlogic_ea(FDLOGIC_HFILE fhandle, PCSZ name, ULONG namesize, ULONG ealen,
                           FDLOGIC_HEA* hea);
ULONG write_fdlogic_ea(FDLOGIC_HEA hea, const BYTE* buf, ULONG buflen, PULONG disknum,
                       PULONG writecount);
ULONG rewrite_fdlogic_ea(FDLOGIC_HEA hea, PULONG disknum);
// Completes the EA entry (writing) and hands the position back to the file handle; frees the
// EA handle. 2.
ULONG close_fdlogic_ea(FDLOGIC_HFILE fhandle, FDLOGIC_HEA hea, ULONG eastate);

// Ends the stream (the last block's unit is ended once, however often this is repeated) and
// writes the blocks of the last disk that hold data. 2, 3 (a completed disk left unwritten by
// an earlier failure has now been written; the next disk is needed) or a disk-writing failure.
ULONG flush_fdlogic_mediabuffer(FDLOGIC_HVOLUME volhandle);

// Writes block files `startblock` to `endblock` from consecutive 32 768-byte pieces of
// `mediabuf` on the disk of the set that holds `startblock` (the drive is told to load it; an
// image-set folder makes it, blank, if it does not exist), after checking that the disk in the
// drive is of media type `knownmediaid`. Before the first block lands, the disk gives up what an
// older set left on it: its index, and every block file other than startblock..endblock. With
// block 1 (a new set begins) every other disk of an image-set folder loses its index too.
// A disk that holds an earlier disk of the set being written (its first block file as this
// layer wrote it since block 1: the same image put in again, a floppy not changed) is never
// taken for a later one: 22, and nothing on it is touched.
// 2; 4 unformatted; 5 not ready; 14 media query, removing an older set's file or file creation
// failed; 16 aborted; 17 short write; 18 write protected; 19 wrong media type; 22 an earlier
// disk of this set.
ULONG write_fdlogic_mediabuf(char driveid, const BYTE* mediabuf, ULONG startblock, ULONG endblock,
                             ULONG knownmediaid);

// ---------------------------------------------------------------------------------------------
// Reading (volume opened with cmd 2)

// Opens a read handle at the start of the entry's data. 2 or 7.
ULONG openread_fdlogic_file(FDLOGIC_HVOLUME volhandle, FDLOGIC_HFILE* fhandle,
                            FDLOGIC_HVOLENTRY hvolentry);

// Reads up to `buflen` bytes of the stream from the handle's position (the caller limits buflen
// to what is left of the entry). `readcount` receives the bytes delivered. 2; 9 the block needed
// next is not on the disk in the drive, which is another disk (`disknum` = the disk that holds
// it; calling again retries); 12 a block is unreadable or damaged beyond correction (a unit that
// decodes to more than the media buffer holds is), the entry's position does not lie inside its
// block, the position is block 0, or the block file is missing from its disk, which is the disk
// in the drive (`disknum` names it; the data run past the set's last block ends this way).
ULONG read_fdlogic_file(FDLOGIC_HFILE fhandle, PBYTE buf, ULONG buflen, PULONG disknum,
                        PULONG readcount);

// Opens an EA read handle at the start of the EA value. 2 or 7.
ULONG openread_fdlogic_ea(FDLOGIC_HFILE fhandle, FDLOGIC_HEA* hea, FDLOGIC_HEAENTRY heaentry);
ULONG read_fdlogic_ea(FDLOGIC_HEA hea, PBYTE buf, ULONG buflen, PULONG disknum, PULONG readcount);

// Load block `blockid` of the handle into the media buffer. 2; 11 corrected; 9 block file
// absent; 10 damaged beyond correction; 15 unreadable or not 32 768 bytes long. Only 2 and 11
// change the media buffer and curblockid.
ULONG read_fdlogic_mediabuffer(FDLOGIC_HFILE fhandle);
ULONG read_fdlogic_eamediabuffer(FDLOGIC_HEA hea);

// ---------------------------------------------------------------------------------------------
// Condition of a set (volume opened with cmd 2)
//
// What loading the blocks of the open set met, for a report on the set's condition. The block
// loads fill it as they happen; init_fdlogic empties it.

// The last load of one block.
struct FDLOGIC_BLOCKCHECK {
    ULONG status = 0;         // 2 intact, 11 corrected, 9 no block file on the disk in the drive,
                              // 10 damaged beyond correction, 15 unreadable or not a block file
    ULONG rowscorrected = 0;  // with 11: the rows in which the check rows corrected bytes
};

struct FDLOGIC_READCHECK {
    std::map<ULONG, FDLOGIC_BLOCKCHECK> blocks;  // by block id, every block whose load was tried
    // By disk number: the ids of the block files in that disk's slots found on the disk in the
    // drive, listed when a block of the disk was first wanted. A disk holding none of them was
    // not that disk, and the listing waits for the next load. Drives that are no floppy drive
    // are not listed.
    std::map<ULONG, std::vector<ULONG>> diskfiles;
    ULONG failures = 0;    // loads that ended in 9, 10 or 15
    ULONG lastfailed = 0;  // the block of the last of them
};

// The condition of the blocks loaded since the volume was opened.
const FDLOGIC_READCHECK& query_fdlogic_readcheck();
