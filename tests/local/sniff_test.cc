/*
 * Checks how sniffContentType guesses a type from the bytes at the start of a body. A table pairs
 * sample heads with expected types, covering markup, byte order marks, signatures and the fallback
 * to plain text or application/octet-stream. A second test fixes how many bytes the guess may
 * depend on.
 */
#include "local/sniff.h"

#include <gtest/gtest.h>

namespace vexlin {
namespace {

using namespace std::string_literals;

// Without a signature, a NUL or a byte such as 0x01 means binary, while ESC and bytes above 0x7F
// still pass as text. Byte order marks must take precedence over that rule, because the UTF-16
// samples contain NULs. A container's outer marker isn't enough: "ftyp" with brand "qt  " and an
// EBML head naming matroska both stay application/octet-stream.
TEST(Sniff, TypesFromFirstBytes) {
  struct Case {
    // A std::string, because samples hold NUL bytes: the s suffix keeps the literal's full length,
    // where a plain literal would be cut at the first NUL. Some literals are split in two because
    // a hex escape takes in every hex digit after it, so "\x10" directly before "AIFF" would
    // swallow the A.
    std::string head;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9\n", "text/plain; charset=utf-8"},
      {"a\x1b[0m escape is text", "text/plain; charset=utf-8"},
      {"a\x00z"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"  \n\t<html lang=en>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // no space or ">" after the tag name
      {"<html", "text/plain; charset=utf-8"},  // ends before the tag does
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\n <?xml", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // leading whitespace only counts for markup
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"BM\x00\x00"s, "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a\x01\x00"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd\x00"s, "audio/basic"},
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x14"
       "ftypmp42\x00\x00\x00\x00mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00iso2mp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x01\x00\x00\x00"s, "application/octet-stream"},  // fonts are not sniffed
  };
  for (const Case& c : cases) EXPECT_EQ(c.type, sniffContentType(c.head)) << c.head;
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  // The extra NUL sits at index 512, just outside the window, and leaves the answer as text.
  std::string text(512, 'a');
  EXPECT_EQ("text/plain; charset=utf-8", sniffContentType(text + std::string(1, '\0')));
  // Index 511 is the last byte looked at, so the same NUL here turns the answer to binary.
  text[511] = '\0';
  EXPECT_EQ("application/octet-stream", sniffContentType(text));
}

}  // namespace
}  // namespace vexlin
