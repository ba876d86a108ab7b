/*
 * Reads and appends line-based text in UTF-8, UTF-16 or an ANSI code page while callers see UTF-8.
 * The byte order mark decides the encoding of an existing file, and a file without one counts as
 * ANSI. The reader loads chunks into a buffer, cuts them at CR, LF or CRLF and decodes each piece
 * through its codec; it remembers how the last line ended, so it can continue when the file grows.
 * The appender opens its file at first use, adopts the encoding found there and ends entries with
 * CRLF. Readers, appenders and ANSI codecs carry state between calls without locking.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/error.h"
#include "platform/unicode.h"

namespace kavro {

namespace {

constexpr size_t kChunk = size_t{64} * 1024;
// iconv_open reports failure as -1, not null; a null handle in TextCodec means that none was
// opened.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

std::string Reason() {
  return std::strerror(errno);
}

// The reason comes from errno, so call this before anything else can overwrite it.
[[noreturn]] void Fail(const char* what, const std::string& path) {
  throw Error(std::string(what) + " \"" + path + "\": " + Reason());
}

// Length and code point of the UTF-8 sequence at s[i]; length 1 and U+FFFD when malformed.
size_t Utf8SequenceAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The leading one bits of the first byte give the length: 0xC3 is 110xxxxx, so 2. A stray
  // continuation byte such as 0xA9 gives 0.
  size_t len = b0 < 0x80             ? 1
               : (b0 & 0xE0) == 0xC0 ? 2
               : (b0 & 0xF0) == 0xE0 ? 3
               : (b0 & 0xF8) == 0xF0 ? 4
                                     : 0;
  // A sequence cut off by the end counts as malformed; length 1 keeps the caller moving forward.
  if (len == 0 || i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  // Keeps the payload bits of the lead byte, then appends six per continuation byte. C3 A9 gives
  // 3, then (3 << 6) | 0x29 = 0xE9.
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

uint64_t Word(const char* p) {
  uint64_t w;
  // memcpy allows a load from an unaligned address.
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool IsAscii(std::string_view s) {
  const char* p = s.data();
  size_t i = 0;
  uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) high |= Word(p + i);  // eight bytes at a time
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(p[i]);
  // The high bits of all bytes were gathered by OR, so one test at the end answers for the whole
  // text; an empty text is ASCII.
  return (high & kHighs) == 0;
}

// The first CR or LF byte in d[i, end), or end.
size_t FindLineBreakByte(const char* d, size_t i, size_t end) {
  for (; i + 8 <= end; i += 8) {  // eight bytes at a time while none of them is CR or LF
    // Multiplying by kOnes repeats the character in all eight bytes, and XOR turns a matching byte
    // into 0. Subtracting 1 from a zero byte sets its high bit, which the mask picks out. This
    // tells that a match exists, not where, so the byte loop below finds the position and also
    // handles the last few bytes.
    const uint64_t w = Word(d + i), cr = w ^ (kOnes * '\r'), lf = w ^ (kOnes * '\n');
    if ((((cr - kOnes) & ~cr) | ((lf - kOnes) & ~lf)) & kHighs) break;
  }
  while (i < end && d[i] != '\r' && d[i] != '\n') ++i;
  return i;
}

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  size_t off = 0;
  while (off < bytes.size()) {
    // write may accept fewer bytes than offered, so the loop continues from the offset reached.
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Cannot write", path);
    }
    off += static_cast<size_t>(n);
  }
}

ssize_t PreadFull(int fd, char* buf, size_t size, uint64_t offset) {
  for (;;) {
    // Reads at an explicit offset without moving the file position. Apart from retrying
    // interrupted calls it returns what one pread gave, so the count may be below size and 0 means
    // end of file.
    const ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool IsLineBreak(char16_t u) {
  return u == u'\r' || u == u'\n';
}

// The 16-bit unit (or the byte) of `bytes` at i in `encoding`.
char16_t UnitOf(std::string_view bytes, size_t i, TextEncoding encoding) {
  // For UTF-16 the caller must make sure that bytes[i + 1] exists. The bytes 0D 00 give 0x000D in
  // little endian and 0x0D00 in big endian.
  const auto a = static_cast<unsigned char>(bytes[i]);
  if (encoding == TextEncoding::kUtf16LE)
    return static_cast<char16_t>(a | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  if (encoding == TextEncoding::kUtf16BE)
    return static_cast<char16_t>((a << 8) | static_cast<unsigned char>(bytes[i + 1]));
  return a;
}

size_t UnitSize(TextEncoding e) {
  return e == TextEncoding::kUtf16LE || e == TextEncoding::kUtf16BE ? 2 : 1;
}

}  // namespace

const char* EncodingName(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return "UTF-8";
    case TextEncoding::kUtf16LE:
      return "UTF-16LE";
    case TextEncoding::kUtf16BE:
      return "UTF-16BE";
    case TextEncoding::kAnsi:
      break;
  }
  return "ANSI";
}

std::string_view ByteOrderMark(TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf8:
      return "\xEF\xBB\xBF";
    case TextEncoding::kUtf16LE:
      return "\xFF\xFE";
    case TextEncoding::kUtf16BE:
      return "\xFE\xFF";
    case TextEncoding::kAnsi:
      break;
  }
  return "";
}

TextEncoding DetectEncoding(std::string_view head, size_t* bom_size) {
  TextEncoding e = TextEncoding::kAnsi;
  // substr clamps to the available length, so a head shorter than the mark, even an empty one,
  // simply does not match and stays ANSI.
  if (head.substr(0, 3) == "\xEF\xBB\xBF")
    e = TextEncoding::kUtf8;
  else if (head.substr(0, 2) == "\xFF\xFE")
    e = TextEncoding::kUtf16LE;
  else if (head.substr(0, 2) == "\xFE\xFF")
    e = TextEncoding::kUtf16BE;
  if (bom_size) *bom_size = ByteOrderMark(e).size();
  return e;
}

std::string AnsiCodePage() {
  const char* v = std::getenv("KAVRO_ANSI_CODEPAGE");
  std::string cp = v ? TrimControl(v) : "";
  if (cp.empty()) return "CP1252";
  // A bare number gets the prefix iconv expects: "1251" becomes "CP1251". Other names go to iconv
  // unchanged.
  if (cp.find_first_not_of("0123456789") == std::string::npos) return "CP" + cp;
  return cp;
}

// ---------------------------------------------------------------------------------------------
// TextCodec

TextCodec::TextCodec(TextEncoding encoding) : encoding_(encoding) {
  // The Unicode encodings are converted without iconv, so their handles stay null.
  if (encoding != TextEncoding::kAnsi) return;
  const std::string cp = AnsiCodePage();
  iconv_t to = iconv_open("UTF-8", cp.c_str());
  iconv_t from = to == kNoIconv ? kNoIconv : iconv_open(cp.c_str(), "UTF-8");
  if (to == kNoIconv || from == kNoIconv) {
    // The destructor does not run when a constructor throws, so a first handle that did open is
    // closed here.
    if (to != kNoIconv) iconv_close(to);
    throw Error("Unknown ANSI code page \"" + cp + "\" (KAVRO_ANSI_CODEPAGE)");
  }
  to_utf8_ = to;
  from_utf8_ = from;
}

TextCodec::~TextCodec() {
  if (to_utf8_) iconv_close(static_cast<iconv_t>(to_utf8_));
  if (from_utf8_) iconv_close(static_cast<iconv_t>(from_utf8_));
}

std::string TextCodec::Decode(std::string_view bytes) {
  std::string out;
  DecodeInto(bytes, out);
  return out;
}

void TextCodec::DecodeInto(std::string_view bytes, std::string& out) {
  switch (encoding_) {
    case TextEncoding::kUtf8:
      out.assign(bytes);
      return;
    case TextEncoding::kUtf16LE:
    case TextEncoding::kUtf16BE: {
      std::u16string units;
      units.reserve(bytes.size() / 2);
      // Stops before an odd last byte: five bytes give two units, and the fifth becomes U+FFFD
      // below.
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) units += UnitOf(bytes, i, encoding_);
      out = Utf16ToUtf8(units);
      if (bytes.size() % 2) out += "\xEF\xBF\xBD";  // a lone last byte
      return;
    }
    case TextEncoding::kAnsi:
      break;
  }
  // Plain ASCII skips iconv. This relies on a code page that agrees with ASCII below 0x80, as does
  // the reader's search for CR and LF bytes.
  if (IsAscii(bytes)) {
    out.assign(bytes);
    return;
  }
  auto cd = static_cast<iconv_t>(to_utf8_);
  // The descriptor is reused between calls; this puts it back into its initial state.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out.clear();
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    // E2BIG just means that buf is full: the output so far is already appended and iconv has
    // advanced in, so the next round goes on. Other errors leave in at the offending byte.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte the code page does not define: keep it as the code point of the same number.
      AppendUtf8(out, static_cast<unsigned char>(*in));
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
}

std::string TextCodec::Encode(std::string_view utf8) {
  switch (encoding_) {
    case TextEncoding::kUtf8:
      return std::string(utf8);
    case TextEncoding::kUtf16LE:
    case TextEncoding::kUtf16BE: {
      const std::u16string units = Utf8ToUtf16(utf8);
      std::string out;
      out.reserve(units.size() * 2);
      const bool le = encoding_ == TextEncoding::kUtf16LE;
      for (char16_t u : units) {
        // U+20AC is split into AC and 20, written as AC 20 in little endian and 20 AC in big
        // endian.
        const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += le ? lo : hi;
        out += le ? hi : lo;
      }
      return out;
    }
    case TextEncoding::kAnsi:
      break;
  }
  if (IsAscii(utf8)) return std::string(utf8);
  auto cd = static_cast<iconv_t>(from_utf8_);
  auto back = static_cast<iconv_t>(to_utf8_);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.reserve(utf8.size());
  char* in = const_cast<char*>(utf8.data());
  size_t in_left = utf8.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      char32_t cp = 0;
      // Measures the character iconv refused so that it is skipped whole: a three-byte character
      // becomes one '?'. Malformed input advances by one byte, giving a '?' each time.
      const size_t len = Utf8SequenceAt(utf8, static_cast<size_t>(in - utf8.data()), cp);
      char c = '?';
      // Undoes the fallback of DecodeInto, so undefined bytes survive a round trip. If the code
      // page leaves 0x81 undefined, U+0081 is written back as 0x81. Under CP1251, U+00E9 stays
      // '?', because byte 0xE9 already stands for another letter there.
      if (cp >= 0x80 && cp <= 0xFF) {
        // The byte of the same number, if the code page leaves it undefined (see Decode).
        char byte = static_cast<char>(cp);
        char* bi = &byte;
        size_t bl = 1;
        char tmp[8];
        char* to = tmp;
        size_t tl = sizeof tmp;
        // This descriptor also serves decoding, so the trial conversion starts from a reset state
        // and leaves one behind.
        iconv(back, nullptr, nullptr, nullptr, nullptr);
        if (iconv(back, &bi, &bl, &to, &tl) == static_cast<size_t>(-1)) c = static_cast<char>(cp);
        iconv(back, nullptr, nullptr, nullptr, nullptr);
      }
      out += c;
      in += len;
      in_left -= len;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// TextLineReader

TextLineReader::TextLineReader(const std::string& path) {
  Open(path);
  // A read may return less than asked, so this repeats until the longest mark fits or the data
  // ends. The encoding chosen next stays fixed for the life of the reader.
  while (buf_.size() < 3 && Fill()) {
  }
  encoding_ = DetectEncoding(buf_, &bom_size_);
  pos_ = bom_size_;
  codec_ = std::make_unique<TextCodec>(encoding_);
}

TextLineReader::~TextLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

void TextLineReader::Open(const std::string& path) {
  path_ = path;
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer before the file type is
  // checked below.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) Fail("Cannot open", path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // close may change errno, which Fail still needs.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    errno = e;
    Fail("Cannot open", path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    // No system call failed here, so the reason is spelled out instead of taken from errno.
    throw Error("Cannot open \"" + path +
                "\": " + (S_ISDIR(st.st_mode) ? "Is a directory" : "Not a plain file"));
  }
}

uint64_t TextLineReader::FileSize() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) Fail("Cannot read", path_);
  return static_cast<uint64_t>(st.st_size);
}

bool TextLineReader::Fill() {
  // Consumed bytes are dropped once they fill a chunk or nothing unread remains, which avoids
  // moving the buffer for each short line. Buffer indexes held by the caller are invalid
  // afterwards; distances from pos_ stay valid.
  if (pos_ > 0 && (pos_ >= kChunk || pos_ == buf_.size())) {
    buf_.erase(0, pos_);
    buf_offset_ += pos_;
    pos_ = 0;
  }
  const size_t old = buf_.size();
  // buf_offset_ is the file offset of buf_[0], so this is the first byte not yet loaded. Nothing
  // at or beyond limit_ is read: with at 100000 and limit_ 120000, 20000 bytes are requested.
  const uint64_t at = buf_offset_ + old;
  if (at >= limit_) return false;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, limit_ - at));
  buf_.resize(old + want);
  const ssize_t n = PreadFull(fd_, buf_.data() + old, want, at);
  if (n < 0) {
    buf_.resize(old);
    Fail("Cannot read", path_);
  }
  buf_.resize(old + static_cast<size_t>(n));
  // False means no data now; a later call can succeed if the file has grown.
  return n > 0;
}

char16_t TextLineReader::UnitAt(size_t i) const {
  return UnitOf(buf_, i, encoding_);
}

void TextLineReader::Seek(uint64_t offset) {
  // Offsets inside the byte order mark move to the first byte of text.
  if (offset < bom_size_) offset = bom_size_;
  buf_.clear();
  pos_ = 0;
  buf_offset_ = offset;
  after_ = After::kNothing;
  const size_t u = Unit();
  // Looks at the unit before the offset to rebuild the state Next would have had there. After a
  // CR, an LF at the offset is the rest of that break; after an LF a line starts cleanly; after
  // other text, a break at the offset ends the earlier line. Directly behind the mark there is no
  // such unit.
  if (offset >= bom_size_ + u) {
    char prev[2];
    if (PreadFull(fd_, prev, u, offset - u) == static_cast<ssize_t>(u)) {
      const char16_t c = UnitOf(std::string_view(prev, u), 0, encoding_);
      after_ = c == u'\r' ? After::kCr : c == u'\n' ? After::kNothing : After::kUnterminated;
    }
  }
}

bool TextLineReader::Next(std::string& line) {
  const size_t u = Unit();
  // A line break that belongs to the line returned before (it arrived after that line was read).
  while (after_ != After::kNothing) {
    // after_ is kept when this returns false, so the next call resumes the same check.
    if (buf_.size() - pos_ < u && !Fill()) return false;  // nothing yet: keep waiting for it
    // Fill may have brought just one byte of a two-byte unit.
    if (buf_.size() - pos_ < u) continue;
    const char16_t c = UnitAt(pos_);
    if (after_ == After::kCr) {
      // Only an LF completes the CR; a second CR is left in place as the end of an empty line.
      if (c == u'\n') pos_ += u;
      after_ = After::kNothing;
    } else if (c == u'\n') {
      // The previous line was returned at the end of the data without a break. The break has now
      // arrived and must not produce an extra empty line.
      pos_ += u;
      after_ = After::kNothing;
    } else if (c == u'\r') {
      pos_ += u;
      // This late CR may itself be the first half of a CRLF, so the loop runs again.
      after_ = After::kCr;
    } else {
      after_ = After::kNothing;
    }
  }
  size_t scan = pos_;
  for (;;) {
    // With 7 unread bytes of UTF-16, end covers 6 and the odd byte waits for its partner.
    const size_t end = buf_.size() - (buf_.size() - pos_) % u;  // whole units only
    // Bytes: skip to the next CR or LF without decoding units.
    const size_t first = u == 1 ? FindLineBreakByte(buf_.data(), scan, end) : scan;
    // UTF-16 is compared by unit, since a 0x0A byte may be half of another character, such as
    // U+010A.
    for (size_t i = first; i < end; i += u) {
      const char16_t c = UnitAt(i);
      if (!IsLineBreak(c)) continue;
      codec_->DecodeInto(std::string_view(buf_).substr(pos_, i - pos_), line);
      pos_ = i + u;
      if (c == u'\r') {
        if (pos_ + u <= buf_.size())
          pos_ += UnitAt(pos_) == u'\n' ? u : 0;
        else
          after_ = After::kCr;  // the CR ends the data read so far; an LF behind it is part of this break
      }
      return true;
    }
    if (end - pos_ >= kMaxLineBytes) {
      // Caps how much a line without a break can buffer. The piece is rounded down to whole units
      // and returned as a line; the next call carries on behind it.
      const size_t piece = kMaxLineBytes - kMaxLineBytes % u;
      codec_->DecodeInto(std::string_view(buf_).substr(pos_, piece), line);
      pos_ += piece;
      return true;
    }
    // Kept as a distance from pos_, so text already searched is not searched again after Fill.
    const size_t scanned = end - pos_;
    if (!Fill()) {
      if (pos_ == buf_.size()) return false;
      // At the end of the data the rest is returned as a line, including an odd last byte, which
      // decodes to U+FFFD.
      codec_->DecodeInto(std::string_view(buf_).substr(pos_), line);
      pos_ = buf_.size();
      after_ = After::kUnterminated;
      return true;
    }
    scan = pos_ + scanned;  // Fill may have moved the unread part to the front
  }
}

// ---------------------------------------------------------------------------------------------
// TextAppender

TextAppender::TextAppender(std::string path, TextEncoding encoding)
    : path_(std::move(path)), wanted_(encoding) {}

TextAppender::~TextAppender() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t TextAppender::Size() const {
  struct stat st {};
  // Prefers the open descriptor, which still refers to the same file after a rename; otherwise
  // asks by path. A missing file has size 0.
  if (fd_ >= 0 ? ::fstat(fd_, &st) != 0 : ::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    Fail("Cannot read", path_);
  }
  return static_cast<uint64_t>(st.st_size);
}

void TextAppender::Truncate(uint64_t size) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Dropping descriptor and codec makes the next Append open the file afresh: it detects the
  // encoding again and, if the file is now empty, writes the byte order mark again.
  codec_.reset();
  if (::truncate(path_.c_str(), static_cast<off_t>(size)) != 0 && errno != ENOENT)
    Fail("Cannot write", path_);
}

void TextAppender::OpenForAppend() {
  // Read access is needed to inspect the head and tail of the file. O_APPEND places each write at
  // the current end, even if another process has extended the file.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd_ < 0) Fail("Cannot write", path_);
  const uint64_t size = Size();
  TextEncoding enc = wanted_;
  bool add_break = false;
  if (size > 0) {
    char head[3];
    const ssize_t n = PreadFull(fd_, head, size < 3 ? static_cast<size_t>(size) : 3, 0);
    size_t bom = 0;
    // What the file already uses overrides the requested encoding, so one file never mixes two
    // through this class.
    enc = DetectEncoding(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0), &bom);
    const size_t u = UnitSize(enc);
    char last[2];
    // If the existing text does not end in CR or LF, a break goes in first so that the new entry
    // gets its own line. A file holding just a UTF-8 mark has size 3, below 3 + 1, and needs none.
    add_break = size >= bom + u && PreadFull(fd_, last, u, size - u) == static_cast<ssize_t>(u) &&
                !IsLineBreak(UnitOf(std::string_view(last, u), 0, enc));
  }
  codec_ = std::make_unique<TextCodec>(enc);
  if (size == 0) WriteAll(fd_, ByteOrderMark(enc), path_);
  if (add_break) WriteAll(fd_, codec_->Encode("\r\n"), path_);
}

void TextAppender::Append(std::string_view utf8_entry) {
  if (fd_ < 0) OpenForAppend();
  std::string text(utf8_entry);
  text += "\r\n";
  // Entry and break are encoded together and offered to one write call, not sent separately.
  WriteAll(fd_, codec_->Encode(text), path_);
}

void TextAppender::Touch() {
  // Creates a missing file, with its byte order mark, without adding an entry.
  if (fd_ < 0) OpenForAppend();
}

void TextAppender::Sync() {
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) Fail("Cannot write", path_);
}

TextEncoding TextAppender::encoding() const {
  // Before the file is opened this is the requested encoding, afterwards the one in use.
  return codec_ ? codec_->encoding() : wanted_;
}

// ---------------------------------------------------------------------------------------------
// Whole files

TextLines ReadTextFile(const std::string& path) {
  // A final break adds no empty line: "a\r\nb\r\n" gives two lines and an empty file gives none.
  TextLineReader reader(path);
  TextLines out;
  out.encoding = reader.encoding();
  std::string line;
  while (reader.Next(line)) out.lines.push_back(line);
  return out;
}

void WriteTextFile(const std::string& path, const std::vector<std::string>& lines, TextEncoding encoding) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) Fail("Cannot write", path);
  try {
    TextCodec codec(encoding);
    std::string chunk(ByteOrderMark(encoding));
    for (const auto& l : lines) {
      chunk += codec.Encode(l + "\r\n");
      // Encoded lines are collected to about 64 KiB per write; the remainder, or a lone mark when
      // there are no lines, is written after the loop.
      if (chunk.size() >= kChunk) {
        WriteAll(fd, chunk, path);
        chunk.clear();
      }
    }
    WriteAll(fd, chunk, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) Fail("Cannot write", path);
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string NativePath(std::string_view path) {
  std::string p(path);
  // Drive C is mapped to the root: "C:\logs\a.txt" becomes "/logs/a.txt" and "C:" becomes "/".
  // Other drives and forms such as "C:a.txt" keep their prefix, and just their backslashes change.
  if (p.size() >= 2 && (p[0] == 'c' || p[0] == 'C') && p[1] == ':' &&
      (p.size() == 2 || p[2] == '\\' || p[2] == '/'))
    p = p.size() == 2 ? std::string("/") : p.substr(2);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

}  // namespace kavro
