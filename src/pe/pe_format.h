// Constants of the PE32 and PE32+ image formats that Kolvant reads and
// writes, and the tool's fixed capacities. Constants only: no behaviour
// lives here.
#pragma once

#include <cstdint>

// Capacities of the one pe_info record.
constexpr int MAX_SECTIONS_NUM = 64;  // slot 0 is a placeholder, so 63 real sections
constexpr int MAX_EXPORTS = 32767;
constexpr int MAX_RELOCATIONS = 524287;  // 0x7FFFF

// DOS header.
constexpr std::uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;        // e_magic, "MZ"
constexpr std::uint32_t IMAGE_NT_SIGNATURE = 0x00004550;     // "PE\0\0" at e_lfanew
constexpr std::uint32_t DOS_NEW_HEADER_OFFSET_FIELD = 0x3C;  // e_lfanew
constexpr std::uint32_t MIN_NEW_HEADER_OFFSET = 64;

// Offsets relative to the new header (the PE signature).
constexpr std::uint32_t NT_NUMBER_OF_SECTIONS = 6;         // FileHeader.NumberOfSections
constexpr std::uint32_t NT_TIME_DATE_STAMP = 8;            // FileHeader.TimeDateStamp
constexpr std::uint32_t NT_POINTER_TO_SYMBOL_TABLE = 12;   // FileHeader.PointerToSymbolTable
constexpr std::uint32_t NT_SIZE_OF_OPTIONAL_HEADER = 20;   // FileHeader.SizeOfOptionalHeader
constexpr std::uint32_t NT_CHARACTERISTICS = 22;           // FileHeader.Characteristics
constexpr std::uint32_t NT_FILE_HEADER_END = 24;           // signature + IMAGE_FILE_HEADER
constexpr std::uint32_t NT_MAGIC = 24;                     // OptionalHeader.Magic
constexpr std::uint32_t NT_ADDRESS_OF_ENTRY_POINT = 40;    // OptionalHeader.AddressOfEntryPoint, both layouts
constexpr std::uint32_t NT_IMAGE_BASE = 52;                // OptionalHeader.ImageBase
constexpr std::uint32_t NT_SECTION_ALIGNMENT = 56;         // OptionalHeader.SectionAlignment
constexpr std::uint32_t NT_FILE_ALIGNMENT = 60;            // OptionalHeader.FileAlignment
constexpr std::uint32_t NT_SIZE_OF_IMAGE = 80;             // OptionalHeader.SizeOfImage
constexpr std::uint32_t NT_SIZE_OF_HEADERS = 84;           // OptionalHeader.SizeOfHeaders
constexpr std::uint32_t NT_CHECKSUM = 88;                  // OptionalHeader.CheckSum
constexpr std::uint32_t NT_DLL_CHARACTERISTICS = 94;       // OptionalHeader.DllCharacteristics
constexpr std::uint32_t NT_NUMBER_OF_RVA_AND_SIZES = 116;  // OptionalHeader.NumberOfRvaAndSizes
constexpr std::uint32_t NT_DATA_DIRECTORY = 120;           // OptionalHeader.DataDirectory[0]

// The optional header's Magic, and where PE32+ (64-bit) moves its fields.
// SectionAlignment, FileAlignment, SizeOfImage and SizeOfHeaders, and the
// file header, lie where they lie in PE32.
constexpr std::uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr std::uint32_t NT64_IMAGE_BASE = 48;                // OptionalHeader64.ImageBase, 64 bits
constexpr std::uint32_t NT64_NUMBER_OF_RVA_AND_SIZES = 132;  // OptionalHeader64.NumberOfRvaAndSizes
constexpr std::uint32_t NT64_DATA_DIRECTORY = 136;           // OptionalHeader64.DataDirectory[0]
// Bytes of a PE32 and a PE32+ optional header before the data directory.
constexpr std::uint32_t OPTIONAL_HEADER32_FIXED_SIZE = NT_DATA_DIRECTORY - NT_FILE_HEADER_END;
constexpr std::uint32_t OPTIONAL_HEADER64_FIXED_SIZE = NT64_DATA_DIRECTORY - NT_FILE_HEADER_END;

constexpr std::uint32_t DATADIR_ENTRY_SIZE = 8;  // IMAGE_DATA_DIRECTORY
constexpr int IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr int IMAGE_DIRECTORY_ENTRY_SECURITY = 4;  // its "RVA" is a file offset
constexpr int IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr int IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
constexpr int IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG = 10;
constexpr int IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT = 11;  // a load-time shortcut the loader can do without

// IMAGE_DEBUG_DIRECTORY.
constexpr std::uint32_t DEBUG_DIRECTORY_SIZE = 28;
constexpr std::uint32_t DD_POINTER_TO_RAW_DATA = 24;  // PointerToRawData

// IMAGE_SECTION_HEADER.
constexpr std::uint32_t SECTION_HEADER_SIZE = 40;
constexpr std::uint32_t SECTION_NAME_SIZE = 8;           // Name
constexpr std::uint32_t SH_VIRTUAL_SIZE = 8;             // Misc.VirtualSize
constexpr std::uint32_t SH_VIRTUAL_ADDRESS = 12;         // VirtualAddress
constexpr std::uint32_t SH_SIZE_OF_RAW_DATA = 16;        // SizeOfRawData
constexpr std::uint32_t SH_POINTER_TO_RAW_DATA = 20;     // PointerToRawData
constexpr std::uint32_t SH_POINTER_TO_RELOCATIONS = 24;  // PointerToRelocations
constexpr std::uint32_t SH_POINTER_TO_LINENUMBERS = 28;  // PointerToLinenumbers
constexpr std::uint32_t SH_CHARACTERISTICS = 36;         // Characteristics

constexpr std::uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr std::uint16_t IMAGE_FILE_DLL = 0x2000;
constexpr std::uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ
constexpr std::uint32_t NEW_SECTION_CHARACTERISTICS = 0x40000040;

// Largest FileAlignment the tool rounds a new section to. The format allows
// 512..64K; anything above would make a body of megabytes or gigabytes from a
// few bytes of export data.
constexpr std::uint32_t MAX_FILE_ALIGNMENT = 0x10000;

// The placeholder record of section slot 0.
constexpr std::uint32_t PLACEHOLDER_SECTION_RVA = 0x0F000000;

// IMAGE_EXPORT_DIRECTORY.
constexpr std::uint32_t EXPORT_DIRECTORY_SIZE = 40;
constexpr std::uint32_t ED_CHARACTERISTICS = 0;
constexpr std::uint32_t ED_TIME_DATE_STAMP = 4;
constexpr std::uint32_t ED_MAJOR_VERSION = 8;
constexpr std::uint32_t ED_MINOR_VERSION = 10;
constexpr std::uint32_t ED_NAME = 12;
constexpr std::uint32_t ED_BASE = 16;
constexpr std::uint32_t ED_NUMBER_OF_FUNCTIONS = 20;
constexpr std::uint32_t ED_NUMBER_OF_NAMES = 24;
constexpr std::uint32_t ED_ADDRESS_OF_FUNCTIONS = 28;
constexpr std::uint32_t ED_ADDRESS_OF_NAMES = 32;
constexpr std::uint32_t ED_ADDRESS_OF_NAME_ORDINALS = 36;
constexpr std::uint32_t EXPORT_ADDRESS_SIZE = 4;
constexpr std::uint32_t EXPORT_ORDINAL_SIZE = 2;
constexpr std::uint32_t EXPORT_NAME_POINTER_SIZE = 4;
// The fill refuses a section that leaves fewer name bytes than this.
constexpr std::uint32_t MIN_EXPORT_NAME_SPACE = 255;
constexpr std::uint32_t MODULE_NAME_ALIGN = 8;

// IMAGE_BASE_RELOCATION.
constexpr std::uint32_t RELOC_BLOCK_HEADER_SIZE = 8;  // VirtualAddress, SizeOfBlock
constexpr std::uint32_t RELOC_ENTRY_SIZE = 2;
constexpr std::uint32_t RELOC_END_MARKER_SIZE = 8;
constexpr std::uint32_t RELOC_PAGE_MASK = 0xFFFFF000;
constexpr std::uint32_t RELOC_OFFSET_MASK = 0x0FFF;
constexpr int RELOC_TYPE_SHIFT = 12;
constexpr int IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr int IMAGE_REL_BASED_HIGH = 1;
constexpr int IMAGE_REL_BASED_LOW = 2;
constexpr int IMAGE_REL_BASED_HIGHLOW = 3;
constexpr int IMAGE_REL_BASED_HIGHADJ = 4;
constexpr int IMAGE_REL_BASED_DIR64 = 10;

// OptionalHeader.DllCharacteristics.
constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY = 0x0080;
constexpr std::uint16_t IMAGE_DLLCHARACTERISTICS_GUARD_CF = 0x4000;

// The PE checksum: one's-complement sum of the file's 16-bit words.
constexpr std::uint32_t CHECKSUM_FIELD_SIZE = 4;

// IMAGE_LOAD_CONFIG_DIRECTORY32 / 64: the fields that describe the Control
// Flow Guard function table. Each is "offset, then the struct size that
// covers it".
constexpr std::uint32_t LC_SIZE = 0;                          // Size
constexpr std::uint32_t LC32_GUARD_CF_FUNCTION_TABLE = 0x50;  // GuardCFFunctionTable, a VA
constexpr std::uint32_t LC32_GUARD_CF_FUNCTION_COUNT = 0x54;  // GuardCFFunctionCount
constexpr std::uint32_t LC32_GUARD_FLAGS = 0x58;              // GuardFlags
constexpr std::uint32_t LC32_GUARD_FIELDS_END = 0x5C;
constexpr std::uint32_t LC64_GUARD_CF_FUNCTION_TABLE = 0x80;  // GuardCFFunctionTable, 64 bits
constexpr std::uint32_t LC64_GUARD_CF_FUNCTION_COUNT = 0x88;  // GuardCFFunctionCount, 64 bits
constexpr std::uint32_t LC64_GUARD_FLAGS = 0x90;              // GuardFlags
constexpr std::uint32_t LC64_GUARD_FIELDS_END = 0x94;
// GuardFlags: the table is present, and bits 28-31 give the number of
// extra flag bytes after each entry's 4-byte RVA.
constexpr std::uint32_t IMAGE_GUARD_CF_FUNCTION_TABLE_PRESENT = 0x00000400;
constexpr int IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_SHIFT = 28;
constexpr std::uint32_t IMAGE_GUARD_CF_FUNCTION_TABLE_SIZE_MASK = 0xF0000000;
constexpr std::uint32_t GUARD_CF_ENTRY_RVA_SIZE = 4;
constexpr std::uint32_t GUARD_CF_TABLE_ALIGN = 4;

// Segment numbers in the text files name section slots through these bits.
constexpr std::uint16_t SEGMENT_SLOT_MASK = 0x3F;
