// Text files as the terminals' and the system's formats know them: a byte-order mark selects
// UTF-8, UTF-16 LE or UTF-16 BE; without one the text is in the "ANSI code page", which is
// $KAVRO_ANSI_CODEPAGE (default CP1252), converted through iconv. Lines end at CR LF, LF or CR;
// written lines end with CR LF. Text crosses this layer as UTF-8 std::string.
//
// Reading streams: TextLineReader holds one chunk and one line at a time, so a file of any size
// is read in small memory, and it reports byte offsets so that a reader can stop and resume.
// Writing appends: TextAppender adds entries behind what a file holds without rewriting it.
//
// Also the one place of the path convention: settings hold Windows-style paths.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

enum class TextEncoding { kAnsi, kUtf8, kUtf16LE, kUtf16BE };

// "ANSI", "UTF-8", "UTF-16LE", "UTF-16BE".
const char* EncodingName(TextEncoding encoding);
// The byte-order mark written at the start of a new file ("" for ANSI).
std::string_view ByteOrderMark(TextEncoding encoding);
// The encoding that the first bytes of a file announce, and the length of its mark.
TextEncoding DetectEncoding(std::string_view head, size_t* bom_size = nullptr);

// The iconv name of the ANSI code page: $KAVRO_ANSI_CODEPAGE, a bare number meaning "CP" + number;
// "CP1252" when unset or empty.
std::string AnsiCodePage();

// Converts text between UTF-8 and one encoding (no byte-order mark involved). Lossless for every
// byte of a single-byte code page: a byte the code page leaves undefined decodes as the code
// point of the same number and encodes back to that byte. A character that the code page cannot
// hold encodes as "?". UTF-8 passes through unchanged; invalid UTF-8 written as UTF-16 becomes
// U+FFFD.
class TextCodec {
 public:
  explicit TextCodec(TextEncoding encoding);  // fails with Error for an unknown ANSI code page
  ~TextCodec();
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;

  TextEncoding encoding() const { return encoding_; }
  std::string Decode(std::string_view bytes);
  // The same into `out`, replacing what it held (its memory is reused).
  void DecodeInto(std::string_view bytes, std::string& out);
  std::string Encode(std::string_view utf8);

 private:
  TextEncoding encoding_;
  void* to_utf8_ = nullptr;    // iconv_t, ANSI only
  void* from_utf8_ = nullptr;  // iconv_t, ANSI only
};

// Reads a text file line by line. The file may grow while it is read (another program appending):
// Next() returning false means "no more data now"; a later call picks up what was appended.
class TextLineReader {
 public:
  // Lines longer than this are returned in pieces of this size (no valid record comes near it).
  static constexpr size_t kMaxLineBytes = 16u << 20;

  // Opens `path`; fails with Error("Cannot open \"<path>\": <reason>"). The encoding comes from the
  // byte-order mark.
  explicit TextLineReader(const std::string& path);
  ~TextLineReader();
  TextLineReader(const TextLineReader&) = delete;
  TextLineReader& operator=(const TextLineReader&) = delete;

  TextEncoding encoding() const { return encoding_; }
  size_t bom_size() const { return bom_size_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // The next line in UTF-8, without its line break; false when no more data is there.
  // An unterminated last line is returned as a line; an odd last byte of UTF-16 decodes as U+FFFD.
  bool Next(std::string& line);
  // Byte offset of the start of the next line (just after the last line returned).
  uint64_t offset() const { return buf_offset_ + pos_; }
  // Continues at `offset`, which must be the start of a line (an offset() seen before).
  void Seek(uint64_t offset);
  // The current size of the file (it may be growing).
  uint64_t FileSize() const;
  // Reads nothing at or beyond byte `limit`, as if the file ended there (until the limit moves).
  void SetLimit(uint64_t limit) { limit_ = limit; }

 private:
  void Open(const std::string& path);
  bool Fill();  // reads one more chunk behind the buffer; false at end of data
  size_t Unit() const {
    return encoding_ == TextEncoding::kUtf16LE || encoding_ == TextEncoding::kUtf16BE ? 2 : 1;
  }
  char16_t UnitAt(size_t i) const;

  std::string path_;
  int fd_ = -1;
  TextEncoding encoding_ = TextEncoding::kAnsi;
  size_t bom_size_ = 0;
  std::unique_ptr<TextCodec> codec_;
  std::string buf_;  // bytes from file offset buf_offset_
  size_t pos_ = 0;   // start of the unread part of buf_
  uint64_t buf_offset_ = 0;
  uint64_t limit_ = UINT64_MAX;
  // What ended the line returned last, when it was the end of the data read so far: a CR (an LF
  // that follows belongs to it) or nothing (a line break that follows belongs to it).
  enum class After { kNothing, kCr, kUnterminated } after_ = After::kNothing;
};

// Appends entries to a text file, each followed by CR LF, with one write(2) per entry. The file is
// created at the first entry or Touch (nothing is created when no entry comes). A file that already holds
// text keeps its own encoding (its byte-order mark, else ANSI); a new or empty file gets
// `encoding` and its byte-order mark. When the existing text does not end with a line break, one
// is added first, so no entry is glued to the last line.
class TextAppender {
 public:
  TextAppender(std::string path, TextEncoding encoding);
  ~TextAppender();
  TextAppender(const TextAppender&) = delete;
  TextAppender& operator=(const TextAppender&) = delete;

  // Fails with Error("Cannot write \"<path>\": <reason>").
  void Append(std::string_view utf8_entry);
  // Creates the file (with its byte-order mark) when it does not exist yet.
  void Touch();
  // Flushes what was appended to the disk (fdatasync).
  void Sync();
  // The encoding entries are written in (known once the file is open).
  TextEncoding encoding() const;
  // Size of the file in bytes (0 when it does not exist).
  uint64_t Size() const;
  // Cuts the file back to `size` bytes (to undo a half-made copy); the next entry is written there.
  void Truncate(uint64_t size);
  const std::string& path() const { return path_; }

 private:
  void OpenForAppend();

  std::string path_;
  TextEncoding wanted_;
  int fd_ = -1;
  std::unique_ptr<TextCodec> codec_;
};

// A whole file as lines, and its encoding (for small files and tests).
struct TextLines {
  std::vector<std::string> lines;
  TextEncoding encoding = TextEncoding::kAnsi;
};
TextLines ReadTextFile(const std::string& path);
// Writes (replacing) `path`: the byte-order mark of `encoding`, then each line and CR LF.
void WriteTextFile(const std::string& path, const std::vector<std::string>& lines, TextEncoding encoding);

// The path convention. Settings and the system's file names are written the Windows way; on this
// system a backslash is the folder separator "/" and the drive "c:" (the folders' default "c:\")
// is the root "/". Every path taken from a setting goes through here before it reaches the disk.
std::string NativePath(std::string_view path);

}  // namespace kavro
