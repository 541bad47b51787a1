/*
 * Guesses a content type from the first bytes of a resource. The tests run in a fixed order and
 * the first hit decides: markup, then tables of masked signatures, then two container formats that
 * need some parsing, then archives. If none of them fits, a scan for control bytes separates text
 * from other data. The functions keep no state and work on views of the caller's bytes, so their
 * length checks are what keeps reads within the buffer.
 */
#include "local/sniff.h"

#include <cstdint>

namespace vexlin {
namespace {

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool isBinaryDataByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text may
  // hold them. Bytes from 0x80 up do not count as binary either, so UTF-8 text passes.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::size_t skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

// A byte pattern with a mask: the masked input must equal the pattern. An empty mask means all
// bits count.
struct Pattern {
  std::string_view pattern;
  // Either empty or at least as long as the pattern, since matches() indexes it by the pattern's
  // positions.
  std::string_view mask;
  const char* type;
};

bool matches(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    // The mask is applied to the input alone, so a pattern must hold zero bits wherever its mask
    // does; otherwise it could never match.
    if ((static_cast<unsigned char>(data[i]) & m) != static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Tags that mark a document as HTML when they open it after optional whitespace, compared
// without regard to ASCII case and followed by a space or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool startsWithHtmlTag(std::string_view data) {
  data.remove_prefix(skipWhitespace(data));
  for (std::string_view tag : kHtmlTags) {
    // The extra byte is the one that must follow the tag, which also makes the read of
    // data[tag.size()] below valid.
    if (data.size() < tag.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      unsigned char t = static_cast<unsigned char>(tag[i]);
      // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41). It is done for letters of the tag
      // only, so "<", "!" and the "1" of "<H1" must match exactly.
      if (t >= 'A' && t <= 'Z') c &= 0xDF;
      same = c == t;
    }
    char after = data[tag.size()];
    // The following byte keeps short tags from matching longer words: "<body>" fails "<B" because
    // "o" follows, and is found later as "<BODY".
    if (same && (after == ' ' || after == '>')) return true;
  }
  return false;
}

using namespace std::string_view_literals;

// The byte order marks have to be recognised before the final scan, where the zero bytes of UTF-16
// text would count as binary. Masked-out positions may hold anything but must exist, so a mark at
// the very end of the data does not match here.
constexpr Pattern kLeadingPatterns[] = {
    {"%PDF-"sv, ""sv, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
};

// The sv suffix keeps zero bytes inside a pattern. Made from a plain C string, the first entry
// would be empty and match every input.
constexpr Pattern kImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"},
    {"BM"sv, ""sv, "image/bmp"},
    {"GIF87a"sv, ""sv, "image/gif"},
    {"GIF89a"sv, ""sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"},
};

// The four masked-out bytes after "RIFF" and "FORM" differ from file to file. Some literals are
// split because a hexadecimal escape takes in every hex digit that follows: the "A" of "AIFF" or
// "AVI " would become part of "\x00".
constexpr Pattern kAudioVideoPatterns[] = {
    {".snd"sv, ""sv, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, ""sv, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// These signatures contain control bytes, so without this table such files would end as
// "application/octet-stream".
constexpr Pattern kArchivePatterns[] = {
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, "application/zip"},
    // The signatures RAR archives really start with (version 1.5 to 4, and 5).
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"},
};

// Gives the type of the first entry that matches, or nullptr; where two entries could match, their
// order in the table decides.
const char* firstMatch(std::string_view data, const Pattern* begin, const Pattern* end) {
  for (const Pattern* p = begin; p != end; ++p) {
    if (matches(data, p->pattern, p->mask)) return p->type;
  }
  return nullptr;
}

// The caller guarantees four bytes from at. Going through unsigned char avoids sign extension:
// without it a byte of 0x80 or more would set the higher bits too.
std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + i]));
  };
  return (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
}

// An ISO base media file whose "ftyp" box names an mp4 brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data, 0);
  // The whole box must lie within the sniffed bytes, which bounds the reads in the loop below.
  // Sizes that are not a multiple of four are refused because brands are read in steps of four.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 sit between the main brand and the list of further ones and are skipped. With a
  // box size of 24, the brands at 16 and 20 are tested.
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// An EBML document whose DocType element, within the first 38 bytes, says "webm".
bool isWebm(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t at = 4;
  // Looks for the two id bytes at every offset without parsing the elements between; the first
  // occurrence decides the result.
  while (at < data.size() && at < 38) {
    if (data.substr(at, 2) == "\x42\x82"sv) {
      at += 2;
      if (at >= data.size()) return false;
      // The element size is a variable-length integer: its length is one more than the number
      // of leading zero bits of its first byte, at most 8.
      std::size_t sizeLength = 1;
      unsigned mask = 0x80;
      // A first byte of 0x84 has its top bit set, so the size takes one byte; 0x40 has one leading
      // zero bit and takes two. The value of the size is not used, just its length.
      while (sizeLength < 8 && (static_cast<unsigned char>(data[at]) & mask) == 0) {
        mask >>= 1;
        ++sizeLength;
      }
      at += sizeLength;
      if (at + 4 >= data.size()) return false;
      std::size_t s = at;
      while (s < data.size() && data[s] == '\0') ++s;
      return data.substr(s, 4) == "webm";
    }
    ++at;
  }
  return false;
}

}  // namespace

std::string sniffContentType(std::string_view head) {
  // Later tests see this cut view, so passing a longer head does not change the result.
  std::string_view data = head.substr(0, kSniffLength);
  if (startsWithHtmlTag(data)) return "text/html; charset=utf-8";
  std::string_view trimmed = data.substr(skipWhitespace(data));
  // Unlike the HTML tags, this is compared with exact case; the signature tables below look at
  // data with its leading whitespace in place.
  if (matches(trimmed, "<?xml", "")) return "text/xml; charset=utf-8";
  if (const char* type =
          firstMatch(data, std::begin(kLeadingPatterns), std::end(kLeadingPatterns))) {
    return type;
  }
  if (const char* type = firstMatch(data, std::begin(kImagePatterns), std::end(kImagePatterns))) {
    return type;
  }
  if (const char* type =
          firstMatch(data, std::begin(kAudioVideoPatterns), std::end(kAudioVideoPatterns))) {
    return type;
  }
  if (isMp4(data)) return "video/mp4";
  if (isWebm(data)) return "video/webm";
  if (const char* type =
          firstMatch(data, std::begin(kArchivePatterns), std::end(kArchivePatterns))) {
    return type;
  }
  // Empty input reaches this loop, finds nothing and is reported as plain text.
  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vexlin
