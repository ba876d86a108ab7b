#include "punch/tdm_fitxers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>

#include "factorial/tdm_api_factorial.h"
#include "foundation/app_identity.h"
#include "foundation/tapi_registry.h"
#include "platform/datetime.h"
#include "platform/error.h"
#include "platform/text_file.h"
#include "platform/unicode.h"
#include "punch/tdm_ddbb.h"

namespace kavro {

namespace {

constexpr const char* kReadError = "ERROR \"ReadFilePunchs\":";

std::string Reason() {
  return std::strerror(errno);
}

// ---------------------------------------------------------------------------------------------
// Text of a line. Columns and positions count characters (code points) from 1.

bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Whether the first `n` bytes are ASCII and no continuation byte follows them: then each of them
// is one character.
bool AsciiPrefix(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i == n && (n == s.size() || !IsContinuation(s[n]));
}

size_t CodePointOffset(std::string_view s, size_t count) {
  const size_t n = std::min(count, s.size());
  if (AsciiPrefix(s, n)) return n;  // the usual case
  size_t i = 0;
  while (count > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --count;
  }
  return i;
}

// `len` characters from position `pos` (from 1), as far as the text goes.
std::string_view CopyView(std::string_view s, size_t pos, size_t len) {
  const size_t b = CodePointOffset(s, pos - 1);
  return s.substr(b, CodePointOffset(s.substr(b), len));
}

std::string Copy(std::string_view s, size_t pos, size_t len) {
  return std::string(CopyView(s, pos, len));
}

// The text less its first and its last character.
std::string_view WithoutEnclosing(std::string_view s) {
  if (s.empty()) return {};
  const size_t b = CodePointOffset(s, 1);
  size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return last <= b ? std::string_view() : s.substr(b, last - b);
}

// A decimal integer as the standard conversion reads it: leading blanks, a sign, digits.
int StrToInt(std::string_view s) {
  if (!s.empty() && s.size() <= 4) {  // the date and time fields: digits only, the usual case
    int v = 0;
    bool digits = true;
    for (char c : s) {
      digits = digits && c >= '0' && c <= '9';
      v = v * 10 + (c - '0');
    }
    if (digits) return v;
  }
  const auto fail = [&]() -> int { throw Error("'" + std::string(s) + "' is not a valid integer value"); };
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return fail();
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail();
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) return fail();
  }
  if (negative) v = -v;
  if (v > INT_MAX) return fail();
  return static_cast<int>(v);
}

SystemTime EncodeLocal(int year, int month, int day, int hour, int minute, int second) {
  if (!IsValidDate(year, month, day) || !IsValidTime(hour, minute, second))
    throw Error("Invalid argument to date encode");
  return FromLocal(LocalDateTime{year, month, day, hour, minute, second, 0, 0});
}

// Case folding for comparisons without regard to case (the process's LC_CTYPE).
std::string Fold(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ToLowerAscii(s);
  std::u16string u = Utf8ToUtf16(s);
  for (char16_t& c : u)
    if (c < 0xD800 || c > 0xDFFF) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return Utf16ToUtf8(u);
}

// The identifier goes into the request body without quotes: only digits and blanks may be in it,
// so that no line of a punch file can change the request.
void CheckIdentifier(const std::string& id) {
  for (char c : id)
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '\t'))
      throw Error("Invalid employee identifier \"" + id + "\": only digits and blanks are allowed");
}

bool HasIdMember(const std::string& answer) {
  return answer.find("\"id\"") != std::string::npos;
}

// "ZKTeco A": id;"dd/mm/yyyy hh:nn:ss";kind. The date-time and the kind are views into the line.
struct ZkFields {
  std::string id;
  std::string_view datetime, kind;
};

ZkFields SplitZk(std::string_view line) {
  ZkFields f;
  std::string_view rest = line;
  size_t p = rest.find(';');
  f.id = TrimControl(p == std::string_view::npos ? std::string_view() : rest.substr(0, p));
  if (p != std::string_view::npos) rest.remove_prefix(p + 1);
  p = rest.find(';');
  f.datetime = WithoutEnclosing(p == std::string_view::npos ? std::string_view() : rest.substr(0, p));
  if (p != std::string_view::npos) rest.remove_prefix(p + 1);
  f.kind = rest;
  return f;
}

// The columns of a line, as CopyView cuts them; when the first `width` bytes are ASCII (the usual
// case, checked once) a column is a plain cut.
class Columns {
 public:
  Columns(std::string_view text, size_t width)
      : text_(text), ascii_(text.size() >= width && AsciiPrefix(text, width)) {}
  std::string_view operator()(size_t pos, size_t len) const {
    return ascii_ ? text_.substr(pos - 1, len) : CopyView(text_, pos, len);
  }

 private:
  std::string_view text_;
  bool ascii_ = false;
};

SystemTime DecodeZk(std::string_view dt) {
  const Columns c(dt, 19);
  const int day = StrToInt(c(1, 2));
  const int month = StrToInt(c(4, 2));
  const int year = StrToInt(c(7, 4));
  const int hour = StrToInt(c(12, 2));
  const int minute = StrToInt(c(15, 2));
  const int second = StrToInt(c(18, 2));
  return EncodeLocal(year, month, day, hour, minute, second);
}

// "Hanvon A": cccc dd/mm/yy hh:nn:ss kkkx
SystemTime DecodeHanvon(std::string_view line) {
  const Columns c(line, 22);
  const int day = StrToInt(c(6, 2));
  const int month = StrToInt(c(9, 2));
  const int year = 2000 + StrToInt(c(12, 2));
  const int hour = StrToInt(c(15, 2));
  const int minute = StrToInt(c(18, 2));
  const int second = StrToInt(c(21, 2));
  return EncodeLocal(year, month, day, hour, minute, second);
}

std::string Stamp(SystemTime t) {
  const LocalDateTime l = ToLocal(t);
  char buf[32];
  // The fields of a valid date always fit; the length is not needed.
  (void)std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour, l.minute);
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Files and folders

bool IsPlainFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void EnsureDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  struct stat st {};
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throw Error("Cannot create folder \"" + path + "\": " + Reason());
}

// Makes a rename or deletion in the folder durable.
void SyncDir(const std::string& path) {
  const int fd = ::open(path.empty() ? "/" : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Moves `from` to `to`, failing (instead of replacing) when `to` exists.
void MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EINVAL || errno == ENOSYS) {  // a file system without it
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return;
    }
    if (errno != EEXIST && !IsPlainFile(to) && ::rename(from.c_str(), to.c_str()) == 0) return;
  }
  throw Error("Cannot move \"" + from + "\" to \"" + to + "\": " + Reason());
}

// Whether a program other than this reader has the file open for writing: a read lease is refused
// exactly then. Without the right to take one (not the file's owner and no CAP_LEASE) or on a file
// system without leases this cannot be known, and the answer is no.
bool OpenForWritingElsewhere(int read_fd) {
  if (::fcntl(read_fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(read_fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

// Where one punch file and the files kept for it live.
struct PunchPaths {
  std::string given;  // as the caller named it
  std::string file;   // on this system
  std::string folder, name;
  std::string results;  // "send-to-factorial" beside the file
  std::string claimed;  // the file while a sending-mode call owns it
  std::string progress;

  explicit PunchPaths(const std::string& path) : given(path), file(NativePath(path)) {
    const size_t slash = file.rfind('/');
    name = slash == std::string::npos ? file : file.substr(slash + 1);
    folder = slash == std::string::npos ? std::string(".") : file.substr(0, slash);  // "" is the root
    results = slash == std::string::npos ? std::string(TDM_Fitxers::kResultsFolder)
                                         : folder + "/" + TDM_Fitxers::kResultsFolder;
    claimed = ClaimedDir() + "/" + name;
    progress = ProgressDir() + "/" + name;
  }
  std::string ClaimedDir() const { return results + "/" + TDM_Fitxers::kClaimedFolder; }
  std::string ProgressDir() const { return results + "/" + TDM_Fitxers::kProgressFolder; }
  std::string InResults(const std::string& file_name) const { return results + "/" + file_name; }
};

// How far a claimed file is done.
struct Progress {
  uint64_t offset = 0;     // start of the next line to handle in the claimed file
  uint64_t lines = 0;      // lines handled
  uint64_t sent_size = 0;  // size of the sent list after the last handled line
  uint64_t err_size = 0;   // size of the failure list after the last handled line
  // Hanvon
  std::string stamp;       // the STAMP of this file's copy and lists
  uint64_t copied = 0;     // claimed-file bytes copied into the ".ORIGINAL" copy
  uint64_t orig_size = 0;  // size of the copy after those bytes
  uint64_t sent_base = 0;  // size of the sent list before this file's first record
};

// The record file holds two slots of kSlot bytes, each a record with a sequence number, whether it
// was flushed to the disk, and a check sum; the valid slot with the highest number is the record.
// A record is written over the slot that does not hold the newest flushed one, so a crash or a
// power cut while it is written leaves that one (or the new one) behind: the record moves on at
// the cost of one write, without a new file, a rename or a flush of the folder per line.
constexpr size_t kSlot = 512;

struct Slot {
  bool valid = false;
  uint64_t seq = 0;
  bool durable = false;
  Progress p;
};

uint64_t CheckSum(std::string_view text) {  // FNV-1a
  uint64_t h = 1469598103934665603ULL;
  for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return h;
}

// The "key=value" lines of a record.
void ParseRecord(std::string_view text, Progress& r, uint64_t* seq, bool* durable) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string entry(text.substr(at, end - at));
    at = end + 1;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = entry.substr(0, eq), v = entry.substr(eq + 1);
    const uint64_t num = std::strtoull(v.c_str(), nullptr, 10);
    if (k == "offset") r.offset = num;
    if (k == "lines") r.lines = num;
    if (k == "sent_size") r.sent_size = num;
    if (k == "err_size") r.err_size = num;
    if (k == "stamp") r.stamp = v;
    if (k == "copied") r.copied = num;
    if (k == "orig_size") r.orig_size = num;
    if (k == "sent_base") r.sent_base = num;
    if (k == "seq" && seq) *seq = num;
    if (k == "durable" && durable) *durable = num != 0;
  }
}

Slot ParseSlot(std::string_view file, size_t index) {
  Slot s;
  if (file.size() < (index + 1) * kSlot) return s;
  std::string_view text = file.substr(index * kSlot, kSlot);
  text = text.substr(0, text.find('\0'));
  const size_t check = text.rfind("check=");
  if (text.rfind("kavro-progress 2\n", 0) != 0 || check == std::string_view::npos) return s;
  char* end = nullptr;
  const std::string sum(text.substr(check + 6));
  if (std::strtoull(sum.c_str(), &end, 16) != CheckSum(text.substr(0, check)) || !end || *end != '\n')
    return s;
  ParseRecord(text.substr(0, check), s.p, &s.seq, &s.durable);
  s.valid = true;
  return s;
}

// The record file's bytes (at most what two slots take).
std::string ReadRecordFile(int fd) {
  std::string bytes(2 * kSlot, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

bool LoadProgress(const std::string& path, Progress& p) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string bytes = ReadRecordFile(fd);
  ::close(fd);
  const Slot a = ParseSlot(bytes, 0), b = ParseSlot(bytes, 1);
  if (a.valid || b.valid) {
    p = (a.valid && (!b.valid || a.seq > b.seq)) ? a.p : b.p;
    return true;
  }
  // A record of the earlier form: one record, written whole and renamed into place.
  if (bytes.rfind("kavro-progress 1\n", 0) != 0) return false;
  Progress r;
  ParseRecord(bytes.substr(0, bytes.find('\0')), r, nullptr, nullptr);
  p = r;
  return true;
}

void SaveProgress(const PunchPaths& paths, const Progress& p, bool durable) {
  const int fd = ::open(paths.progress.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) throw Error("Cannot write \"" + paths.progress + "\": " + Reason());
  const std::string bytes = ReadRecordFile(fd);
  const Slot slots[2] = {ParseSlot(bytes, 0), ParseSlot(bytes, 1)};
  // Keep the newest flushed record (or a record of the earlier form, in the first slot's place).
  int keep = bytes.rfind("kavro-progress 1\n", 0) == 0 ? 0 : -1;
  for (int i = 0; i < 2; ++i)
    if (slots[i].valid && slots[i].durable &&
        (keep < 0 || !slots[keep].valid || slots[i].seq > slots[keep].seq))
      keep = i;
  const int target = keep == 0 ? 1 : 0;
  const uint64_t seq = std::max(slots[0].valid ? slots[0].seq : 0, slots[1].valid ? slots[1].seq : 0) + 1;
  std::string text = "kavro-progress 2\nseq=" + std::to_string(seq) + "\ndurable=" + (durable ? "1" : "0") +
                     "\noffset=" + std::to_string(p.offset) + "\nlines=" + std::to_string(p.lines) +
                     "\nsent_size=" + std::to_string(p.sent_size) +
                     "\nerr_size=" + std::to_string(p.err_size) + "\nstamp=" + p.stamp +
                     "\ncopied=" + std::to_string(p.copied) + "\norig_size=" + std::to_string(p.orig_size) +
                     "\nsent_base=" + std::to_string(p.sent_base) + "\n";
  char sum[32];
  // Sixteen hex digits always fit; the length is not needed.
  (void)std::snprintf(sum, sizeof sum, "check=%016llx\n", static_cast<unsigned long long>(CheckSum(text)));
  text += sum;
  const auto fail = [&](const std::string& why) {
    ::close(fd);
    throw Error("Cannot write \"" + paths.progress + "\": " + why);
  };
  if (text.size() >= kSlot) fail("the record is too long");
  text.resize(kSlot, '\0');
  ssize_t n;
  do {
    n = ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(target * kSlot));
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) fail(n < 0 ? Reason() : "short write");
  if (durable && ::fdatasync(fd) != 0) fail(Reason());
  ::close(fd);
  // A record file that is new (or still growing to its two slots) has its name made durable too.
  if (durable && bytes.size() < 2 * kSlot) SyncDir(paths.ProgressDir());
}

struct Outcome {
  Millis pause{0};
  // A request was sent: the lists and the progress record reach the disk before the next line,
  // so that a power cut cannot make the line be posted again. Other lines are only repeated in a
  // list after a power cut, which costs nothing but a repeated entry.
  bool posted = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// One reader call.

struct TDM_Fitxers::Session {
  enum class Format { kZkteco, kHanvon };

  TDM_Fitxers& m;
  Format format;
  const ResultSink& sink;
  bool map_in_use = false;
  TdmDDBB* map = nullptr;
  std::unique_ptr<TAPIRegistry> reg;
  std::string last_body, last_answer;  // of this call, for the Hanvon failure entries
  std::string entry_;                  // the listing entry in the making

  Session(TDM_Fitxers& module, Format f, const ResultSink& s) : m(module), format(f), sink(s) {}

  void Emit(const std::string& text) const {
    if (sink) sink(text);
  }
  TAPIRegistry& Reg() {
    if (!reg) reg = TAPIRegistry::Create(AppIdentity().ConfigFolder, true);
    return *reg;
  }

  // ---- listing mode: decode and report, nothing on disk changes

  void List(const PunchPaths& paths) {
    if (IsPlainFile(paths.claimed)) {  // lines a sending-mode call has not finished yet
      TextLineReader r(paths.claimed);
      Progress p;
      if (LoadProgress(paths.progress, p)) r.Seek(p.offset);
      ListLines(r);
    }
    if (IsPlainFile(paths.file)) {
      TextLineReader r(paths.file);
      ListLines(r);
    }
  }

  void ListLines(TextLineReader& r) {
    const LocalZoneBatch one_zone;  // the whole file in the time zone of its start
    std::string line;
    while (r.Next(line)) {
      if (format == Format::kZkteco)
        ListZk(line);
      else
        ListHanvon(line);
    }
  }

  // One entry of the result, made in a buffer that every line reuses.
  void EmitEntry(std::string_view id, SystemTime t, std::string_view kind) {
    entry_.assign(id);
    entry_ += " / ";
    AppendIso8601(entry_, ToLocal(t));
    entry_ += " / ";
    entry_ += kind;
    entry_ += "\r\n";
    Emit(entry_);
  }

  void ListZk(const std::string& line) {
    const ZkFields f = SplitZk(line);
    try {
      EmitEntry(f.id, DecodeZk(f.datetime), f.kind);
    } catch (...) {
      Emit(line + " ->Format ERROR: " + CurrentExceptionMessage() + "\r\n");
    }
  }

  void ListHanvon(const std::string& line) {
    try {
      std::string id = Copy(line, 1, 4);
      if (map_in_use) id = map->GetUserId(id);
      if (TrimControl(id).empty()) return;
      EmitEntry(id, DecodeHanvon(line), CopyView(line, 24, 3));
    } catch (...) {
      Emit(line + " ->Format ERROR: " + CurrentExceptionMessage() + "\r\n");
    }
  }

  // ---- sending mode

  void SendAll(const PunchPaths& paths) {
    EnsureDir(paths.results);
    EnsureDir(paths.ClaimedDir());
    EnsureDir(paths.ProgressDir());
    RemoveOrphanRecords(paths);
    Reg();
    // First what an earlier call claimed and did not finish, then the file as it is now.
    if (IsPlainFile(paths.claimed)) Process(paths, std::make_unique<TextLineReader>(paths.claimed), false);
    if (IsPlainFile(paths.file)) Process(paths, Claim(paths), true);
  }

  // A crash between the two deletions that finish a file (the claimed file, then its record)
  // leaves a record of no file. Such a record means nothing; remove those of this folder.
  static void RemoveOrphanRecords(const PunchPaths& paths) {
    std::error_code ec;
    bool removed = false;
    for (const auto& e : std::filesystem::directory_iterator(paths.ProgressDir(), ec)) {
      const std::string name = e.path().filename().string();
      struct stat st {};
      if (::lstat((paths.ClaimedDir() + "/" + name).c_str(), &st) == 0 || errno != ENOENT) continue;
      removed |= ::unlink(e.path().c_str()) == 0;
    }
    if (removed) SyncDir(paths.ProgressDir());
  }

  std::unique_ptr<TextLineReader> Claim(const PunchPaths& paths) {
    auto reader = std::make_unique<TextLineReader>(paths.file);  // one that cannot be read stays in place
    // An earlier file of this name that is not finished (it could not be deleted) keeps its record.
    struct stat st {};
    if (::lstat(paths.claimed.c_str(), &st) == 0)
      throw Error("Cannot take \"" + paths.file + "\": the earlier file of that name, \"" + paths.claimed +
                  "\", is not finished");
    // Any record left now belongs to no claimed file (one that was finished); it must be gone for
    // good before a new file takes the name.
    if (::unlink(paths.progress.c_str()) == 0)
      SyncDir(paths.ProgressDir());
    else if (errno != ENOENT)
      throw Error("Cannot delete \"" + paths.progress + "\": " + Reason());
    MoveNoReplace(paths.file, paths.claimed);
    SyncDir(paths.ClaimedDir());
    SyncDir(paths.folder);
    // The terminal may have replaced the file between opening and moving it: read what was moved.
    struct stat a {};
    struct stat b {};
    if (::fstat(reader->fd(), &a) != 0 || ::stat(paths.claimed.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev != b.st_dev)
      reader = std::make_unique<TextLineReader>(paths.claimed);
    return reader;
  }

  // Handles a claimed file to its end, then deletes it; lines that a writer still appended at the
  // last moment become a new claimed file, handled the same way.
  void Process(const PunchPaths& paths, std::unique_ptr<TextLineReader> reader, bool fresh) {
    while (reader) {
      if (format == Format::kZkteco)
        ProcessZk(paths, *reader, fresh);
      else
        reader = ProcessHanvon(paths, *reader, fresh);
      reader = Finish(paths, *reader);
      fresh = true;
    }
  }

  // `rest` stands at the end of what was handled.
  std::unique_ptr<TextLineReader> Finish(const PunchPaths& paths, TextLineReader& rest) {
    // A terminal that still holds the file open would go on appending to it after the deletion,
    // and those lines would be lost: the file stays claimed, and a later run reads what it adds.
    if (OpenForWritingElsewhere(rest.fd())) {
      m.Log("The punch file \"" + paths.claimed + "\" (from \"" + paths.given +
            "\") is still open in another program: it is finished at a later run");
      return nullptr;
    }
    if (::unlink(paths.claimed.c_str()) != 0) {
      m.Log("ERROR: the punch file \"" + paths.claimed + "\" (from \"" + paths.given +
            "\") cannot be deleted: " + Reason() + "; its lines are all sent or in the failure list");
      return nullptr;
    }
    SyncDir(paths.ClaimedDir());
    ::unlink(paths.progress.c_str());
    // A writer that held the file open may have appended since the last look: those lines become a
    // new claimed file (written under the claimed name, so that a crash now leaves them to the next
    // run, which reads that file from its start).
    std::string line;
    if (!rest.Next(line)) return nullptr;
    SyncDir(paths.ProgressDir());
    {
      TextAppender out(paths.claimed, rest.encoding());
      do {
        out.Append(line);
      } while (rest.Next(line));
      out.Sync();
    }
    SyncDir(paths.ClaimedDir());
    m.Log("Lines added to \"" + paths.given + "\" while it was sent are sent now");
    return std::make_unique<TextLineReader>(paths.claimed);
  }

  void LogResume(const PunchPaths& paths, const Progress& p) const {
    m.Log("Resuming \"" + paths.given + "\" at line " + std::to_string(p.lines + 1) + " (" + paths.claimed +
          ")");
  }

  // Records how far the file is done. After a line that was posted, the lists and the record reach
  // the disk before the next line is handled.
  void Save(const PunchPaths& paths, Progress& p, TextAppender& sent, TextAppender& err, bool durable) {
    if (durable) {
      sent.Sync();
      err.Sync();
    }
    p.sent_size = sent.Size();
    p.err_size = err.Size();
    SaveProgress(paths, p, durable);
  }

  void ProcessZk(const PunchPaths& paths, TextLineReader& reader, bool fresh) {
    TextAppender hist(paths.InResults(paths.name), reader.encoding());
    TextAppender err(paths.InResults(paths.name + ".ERROR"), reader.encoding());
    Progress p;
    std::string line;
    if (!fresh && LoadProgress(paths.progress, p)) {
      LogResume(paths, p);
      reader.Seek(p.offset);
      // The line in hand when the earlier call stopped was recorded already: do not post it again.
      if (hist.Size() > p.sent_size || err.Size() > p.err_size) {
        if (reader.Next(line)) ++p.lines;
        p.offset = reader.offset();
        Save(paths, p, hist, err, true);
      }
    } else {
      p.offset = reader.offset();
      Save(paths, p, hist, err, true);
    }
    while (reader.Next(line)) {
      const Outcome o = SendZkLine(line, hist, err);
      p.offset = reader.offset();
      ++p.lines;
      Save(paths, p, hist, err, o.posted);
      if (o.pause.count() > 0) m.clock_.Sleep(o.pause);
    }
  }

  Outcome SendZkLine(const std::string& line, TextAppender& hist, TextAppender& err) {
    const ZkFields f = SplitZk(line);
    std::optional<std::string> failure;
    bool posted = false;
    try {
      const SystemTime t = DecodeZk(f.datetime);
      CheckIdentifier(f.id);
      const std::string body = TDM_apiFACTORIAL::ClockBody(t, f.id);
      const bool in = f.kind == "e", out = f.kind == "s";
      const std::string suburl = Reg().ReadString(in    ? "endpoint_clock_in"
                                                  : out ? "endpoint_clock_out"
                                                        : "endpoint_toggle");
      posted = true;
      const std::string answer = m.factorial_->Post(1, suburl, body);
      Emit(std::string(in    ? "clock_in: "
                       : out ? "clock_out: "
                             : "toggle: ") +
           body + " -> " + answer + "\r\n");
      if (!HasIdMember(answer)) Emit("  --> ERROR: " + answer + "\r\n");
    } catch (...) {
      failure = CurrentExceptionMessage();
    }
    if (failure) {
      err.Append(line + " ->ERROR: " + *failure);
      return {Millis(1000), posted};
    }
    hist.Append(line);
    return {Millis(500), true};
  }

  // Returns the reader that stands at the end of what was handled.
  std::unique_ptr<TextLineReader> ProcessHanvon(const PunchPaths& paths, TextLineReader& proc, bool fresh) {
    Progress p;
    const bool resumed = !fresh && LoadProgress(paths.progress, p) && !p.stamp.empty();
    if (!resumed) {
      p = Progress();
      p.stamp = Stamp(m.clock_.Now());
    }
    const std::string base = paths.InResults(p.stamp + " " + paths.name);
    TextAppender orig(base + ".ORIGINAL", proc.encoding());
    TextAppender sent(base, proc.encoding());
    TextAppender err(base + ".ERROR", proc.encoding());
    std::unordered_set<std::string> sent_keys;  // records of this file handled so far
    if (!resumed) {
      p.offset = p.copied = proc.offset();
      p.orig_size = orig.Size();
      p.sent_base = sent.Size();
      Save(paths, p, sent, err, true);
    } else {
      LogResume(paths, p);
      if (orig.Size() > p.orig_size) orig.Truncate(p.orig_size);  // a copy cut short
      if (IsPlainFile(base)) {
        TextLineReader r(base);
        r.Seek(p.sent_base);
        std::string record;
        while (r.Next(record)) sent_keys.insert(Fold(record));
      }
    }
    proc.Seek(p.offset);
    proc.SetLimit(p.copied);
    std::string line;
    if (resumed && (sent.Size() > p.sent_size || err.Size() > p.err_size)) {
      if (proc.Next(line)) ++p.lines;  // recorded already: not posted again
      p.offset = proc.offset();
      Save(paths, p, sent, err, true);
    }
    // The copy goes ahead of the handling: every line is in the ".ORIGINAL" copy before it is handled.
    auto copy = std::make_unique<TextLineReader>(paths.claimed);
    copy->Seek(p.copied);
    for (;;) {
      orig.Touch();
      bool copied = false;
      while (copy->Next(line)) {
        orig.Append(line);
        copied = true;
      }
      if (copied) {
        orig.Sync();
        p.copied = copy->offset();
        p.orig_size = orig.Size();
        Save(paths, p, sent, err, true);
      }
      proc.SetLimit(p.copied);
      while (proc.Next(line)) {
        const Outcome o = SendHanvonLine(line, sent, err, sent_keys);
        p.offset = proc.offset();
        ++p.lines;
        Save(paths, p, sent, err, o.posted);
        if (o.pause.count() > 0) m.clock_.Sleep(o.pause);
      }
      if (!copied) break;
    }
    return copy;
  }

  Outcome SendHanvonLine(const std::string& line, TextAppender& sent, TextAppender& err,
                         std::unordered_set<std::string>& sent_keys) {
    const std::string record = Copy(line, 1, 27);
    const std::string key = Fold(record);
    if (sent_keys.count(key)) {
      err.Append(line + " -> Duplicate");
      return {};
    }
    std::string id = Copy(line, 1, 4);
    if (map_in_use) {
      try {
        id = map->GetUserId(id);
      } catch (...) {
        err.Append(line + " ->Format ERROR: " + CurrentExceptionMessage() + "\r\n");
        return {};
      }
    }
    if (TrimControl(id).empty()) return {};
    const std::string code = Copy(line, 24, 3);
    std::optional<std::string> failure;
    bool known = true, posted = false;
    try {
      const SystemTime t = DecodeHanvon(line);
      CheckIdentifier(id);
      const std::string body = TDM_apiFACTORIAL::ClockBody(t, id);
      last_body = body;
      const char* endpoint = code == "001"   ? "endpoint_clock_in"
                             : code == "002" ? "endpoint_clock_out"
                             : code == "000" ? "endpoint_toggle"
                                             : nullptr;
      known = endpoint != nullptr;
      if (known) {
        const std::string suburl = Reg().ReadString(endpoint);
        posted = true;
        const std::string answer = m.factorial_->Post(1, suburl, body);
        Emit(std::string(code == "001"   ? "clock_in: "
                         : code == "002" ? "clock_out: "
                                         : "toggle: ") +
             body + " -> " + answer + "\r\n");
        last_answer = answer;
        if (!HasIdMember(answer)) Emit("  --> ERROR: " + answer + "\r\n");
      }
    } catch (...) {
      failure = CurrentExceptionMessage();
    }
    if (failure) {
      err.Append(line + " ->ERROR: " + *failure + "\r\n" + code + "\r\n" +
                 Reg().ReadString("endpoint_toggle") + "\r\n" + last_body + "\r\n" + last_answer);
      return {Millis(500), posted};
    }
    if (!known) {
      err.Append(line + " ->UNKNOWN: \"" + code + "\"");
      Emit(" --> UNKNOWN \"" + code + "\r\n");
    }
    sent.Append(record);
    sent_keys.insert(key);
    return {Millis(250), posted};
  }
};

// ---------------------------------------------------------------------------------------------

TDM_Fitxers::TDM_Fitxers(TDM_apiFACTORIAL* factorial, TdmDDBB* ddbb, Clock& clock, LogFn log)
    : factorial_(factorial), ddbb_(ddbb), clock_(clock), log_(std::move(log)) {}

void TDM_Fitxers::Log(const std::string& line) const {
  if (log_) log_(line);
}

void TDM_Fitxers::GetFileOrFileList(std::vector<std::string>& listFiles) {
  const std::string mode = TAPIRegistry::GetString(AppIdentity().ConfigFolder, "select_file_of_directory");
  if (mode == "select_file")
    GetFile(listFiles);
  else if (mode == "select_directory")
    GetFileList(listFiles);
  else
    throw Error("Error GetFileOrFileList: SELECT_FILE_OR_DIRECTORY not defined");
}

void TDM_Fitxers::GetFile(std::vector<std::string>& listFiles) {
  listFiles.push_back(WithPrefix(
      "GetFile: ", [] { return TAPIRegistry::GetString(AppIdentity().ConfigFolder, "punch-file"); }));
}

namespace {

// Names of the plain, not hidden files of a folder; none when it does not exist.
std::vector<std::string> PlainFiles(const std::string& folder, bool include_hidden) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.empty() ? "/" : folder.c_str());
  if (!d) {
    if (errno == ENOENT || errno == ENOTDIR) return names;
    throw Error("Cannot read folder \"" + folder + "\": " + Reason());
  }
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (!include_hidden && name[0] == '.')) continue;
    if (IsPlainFile(folder + "/" + name)) names.push_back(name);
    errno = 0;
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) {
    errno = read_errno;
    throw Error("Cannot read folder \"" + folder + "\": " + Reason());
  }
  return names;
}

// Ascending without regard to case by the locale's collation; names equal but for case both stay,
// in a fixed order; an entry present twice stays once.
void SortFileList(std::vector<std::string>& list) {
  struct Keyed {
    std::string key, text;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (auto& s : list) keyed.push_back({Fold(s), std::move(s)});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const int c = std::strcoll(a.key.c_str(), b.key.c_str());
    if (c != 0) return c < 0;
    if (a.key != b.key) return a.key < b.key;
    return a.text < b.text;
  });
  list.clear();
  for (auto& k : keyed)
    if (list.empty() || list.back() != k.text) list.push_back(std::move(k.text));
}

}  // namespace

void TDM_Fitxers::GetFileList(std::vector<std::string>& listFiles) {
  try {
    const std::string folder =
        NativePath(TAPIRegistry::GetString(AppIdentity().ConfigFolder, "punch-file-directory"));
    std::vector<std::string> names = PlainFiles(folder, false);
    // Files that a sending-mode call claimed and did not finish: listed under their own name, so
    // that the next call resumes them even when the terminal writes no new file of that name.
    const PunchPaths probe(folder + "/x");
    for (auto& n : PlainFiles(probe.ClaimedDir(), true)) names.push_back(std::move(n));
    for (const auto& n : names) listFiles.push_back(folder + "/" + n);
    SortFileList(listFiles);
  } catch (...) {
    RethrowWithPrefix("GetFileList: ");
  }
}

std::string TDM_Fitxers::ReadFilePunchs_ZKTECO_A(const std::string& sFitxerFitxatges,
                                                 bool send_punch_to_factorial) {
  std::string result;
  ReadFilePunchs_ZKTECO_A(sFitxerFitxatges, send_punch_to_factorial,
                          [&](const std::string& t) { result += t; });
  return result;
}

void TDM_Fitxers::ReadFilePunchs_ZKTECO_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial,
                                          const ResultSink& result) {
  const PunchPaths paths(sFitxerFitxatges);
  if (!IsPlainFile(paths.file) && !IsPlainFile(paths.claimed))
    throw Error(kReadError + sFitxerFitxatges + "= FILE NOT EXIST");
  try {
    Session s(*this, Session::Format::kZkteco, result);
    if (!send_punch_to_factorial) return s.List(paths);
    if (!factorial_) throw Error("no Factorial client to send with");
    s.SendAll(paths);
  } catch (...) {
    RethrowWithPrefix(kReadError);
  }
}

std::string TDM_Fitxers::ReadFilePunchs_HANVON_A(const std::string& sFitxerFitxatges,
                                                 bool send_punch_to_factorial, const std::string& _ddbb) {
  std::string result;
  ReadFilePunchs_HANVON_A(sFitxerFitxatges, send_punch_to_factorial, _ddbb,
                          [&](const std::string& t) { result += t; });
  return result;
}

void TDM_Fitxers::ReadFilePunchs_HANVON_A(const std::string& sFitxerFitxatges, bool send_punch_to_factorial,
                                          const std::string& _ddbb, const ResultSink& result) {
  Session s(*this, Session::Format::kHanvon, result);
  TdmDDBB own;
  s.map = ddbb_ ? ddbb_ : &own;
  struct CloseMap {
    Session& s;
    ~CloseMap() {
      if (s.map_in_use) s.map->desconnectar();
    }
  } close_map{s};
  WithPrefix(kReadError, [&] {
    if (_ddbb.empty() || s.Reg().ReadString("file-id") != "company_identifier") return;
    s.map->connectar(NativePath(_ddbb));
    s.map_in_use = true;
  });
  const PunchPaths paths(sFitxerFitxatges);
  if (!IsPlainFile(paths.file) && !IsPlainFile(paths.claimed))
    throw Error(kReadError + sFitxerFitxatges + "= FILE NOT EXIST");
  try {
    if (!send_punch_to_factorial) return s.List(paths);
    if (!factorial_) throw Error("no Factorial client to send with");
    s.SendAll(paths);
  } catch (...) {
    RethrowWithPrefix(kReadError);
  }
}

}  // namespace kavro
