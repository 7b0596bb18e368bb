#include "store/port_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/fmt.h"
#include "base/log.h"
#include "store/file_context.h"
#include "store/log_reader.h"

namespace zarv_store {

using zarv_base::Error;
using zarv_base::ErrorKind;
using zarv_base::fail;

int64_t now_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<int64_t>(ns);
}

class BackgroundWork {
 public:
  void queued() {
    std::lock_guard lock(mutex_);
    ++queued_;
  }
  void finished(Status s) {
    std::lock_guard lock(mutex_);
    ++finished_;
    if (!s && !failed_) failed_ = std::move(s.error());
    if (finished_ == queued_) idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return finished_ == queued_; });
  }
  bool settled() {
    std::lock_guard lock(mutex_);
    return finished_ == queued_ && !failed_;
  }
  // The first failure since the last call, if any.
  Status take_failure() {
    std::lock_guard lock(mutex_);
    if (!failed_) return {};
    Status s = std::unexpected(std::move(*failed_));
    failed_.reset();
    return s;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  uint64_t queued_ = 0;
  uint64_t finished_ = 0;
  std::optional<Error> failed_;
};

namespace {

// A second descriptor of an open file, for a job that may outlive the writer's own.
Result<File> duplicate(const File& f) {
  int fd = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return zarv_base::fail_errno(errno);
  return File(fd);
}

Status sync_all(std::initializer_list<const File*> files) {
  for (const File* f : files)
    if (*f)
      if (auto s = full_sync(f->get()); !s) return s;
  return {};
}

// Deletes the oldest segments until those closed before `current` opened fit `total_limit`.
// Counts only those: run later, it deletes what it would have deleted when `current` opened.
Status prune(const std::filesystem::path& dir, uint64_t current, uint64_t total_limit) {
  auto segs = LogReader(dir).segments();
  if (!segs) return fail(segs.error());
  uint64_t sum = 0;
  for (const Segment& s : *segs)
    if (s.start < current) sum = sum > UINT64_MAX - s.length ? UINT64_MAX : sum + s.length;
  for (const Segment& s : *segs) {
    if (sum <= total_limit) break;
    if (s.start == current) break;  // never the segment being written
    if (::unlink((dir / segment_raw_name(s.start)).c_str()) != 0 && errno != ENOENT)
      return zarv_base::fail_errno(errno);
    ::unlink((dir / segment_idx_name(s.start)).c_str());
    sum -= s.length;
  }
  return {};
}

Status truncate_to(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  }
  return {};
}

// Creates a directory and its missing parents. Port directories live inside the private
// state directory and are made private too.
Status make_dirs(const std::filesystem::path& dir) {
  std::string p;
  const std::string& s = dir.native();
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '/') continue;
    p = s.substr(0, i);
    if (p.empty()) continue;
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return zarv_base::fail_errno(errno);
  }
  return {};
}

// After a crash the index may have reached the disk ahead of the data it describes; records
// for bytes that were never stored would later describe other bytes, so they are cut.
Status drop_records_past(const std::filesystem::path& dir, uint64_t start, int idx_fd, uint64_t data_end) {
  auto rd = open_regular(dir / segment_idx_name(start), false);
  if (!rd) return zarv_base::fail(rd.error());
  int rfd = rd->get();
  auto size = file_size(idx_fd);
  if (!size) return zarv_base::fail(size.error());
  uint64_t count = *size / INDEX_RECORD_SIZE;
  uint64_t keep = count;
  while (keep > 0) {
    char buf[INDEX_RECORD_SIZE];
    auto n = read_at(rfd, buf, sizeof buf, (keep - 1) * INDEX_RECORD_SIZE);
    if (!n) return zarv_base::fail(n.error());
    if (*n < INDEX_RECORD_SIZE || decode_record(buf).cursor < data_end) break;
    --keep;
  }
  if (keep == count) return {};
  return truncate_to(idx_fd, keep * INDEX_RECORD_SIZE);
}

// A port directory left group- or world-accessible (made by hand, or by an older version)
// is made private like every other directory of the state directory. Acts on a descriptor
// checked to be the directory looked at, so a swapped-in link changes nothing else.
Status make_private(const std::filesystem::path& dir, const struct stat& st) {
  if ((st.st_mode & 07777) == 0700) return {};
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return zarv_base::fail_errno(errno);
  File d(fd);
  // The directory looked at (through the user's link, perhaps), and nothing swapped in since.
  struct stat now;
  if (::fstat(fd, &now) != 0) return zarv_base::fail_errno(errno);
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return fail(ErrorKind::InvalidData, "log directory must not be a symlink");
  while (::fchmod(fd, 0700) != 0) {
    if (errno != EINTR) return zarv_base::fail_errno(errno);
  }
  return {};
}

// Pruning deletes a segment's data before its index, so a crash between the two leaves an
// index whose data is gone. Such an index would otherwise stay forever (readers and the
// pruner only look at data files); it is removed when the port opens. Failures are left
// for the next open.
void remove_orphan_indexes(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  int dfd = ::dirfd(d);
  std::vector<std::string> orphans;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (!name.ends_with(".idx")) continue;
    std::string raw(name.substr(0, name.size() - 4));
    raw += ".raw";
    auto start = parse_segment_name(raw);
    if (!start || segment_idx_name(*start) != name) continue;
    struct stat st;
    // Only an index of ours: anything else of that name is not the store's to remove.
    if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::fstatat(dfd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      orphans.emplace_back(name);
  }
  for (const auto& name : orphans) ::unlinkat(dfd, name.c_str(), 0);
  ::closedir(d);
}

// Whether the files of a segment starting at `start` cannot be written (said once in the log):
// something that is no regular file has one of their names, or a file the writer must leave
// as it is (one a copy shares, another user's).
bool segment_name_taken(const std::filesystem::path& dir, uint64_t start) {
  bool taken = false;
  for (const auto& name : {segment_raw_name(start), segment_idx_name(start)}) {
    if (!is_unreadable_entry(dir / name)) continue;
    warn_odd_entry(dir / name);
    taken = true;
  }
  if (taken) return true;
  for (const auto& name : {segment_raw_name(start), segment_idx_name(start)}) {
    const auto path = dir / name;
    if (auto why = write_refusal(path)) {
      warn_once(path, fmt::format("{} {}: the port records on in a new segment", path.native(), *why));
      return true;
    }
  }
  return false;
}

// Opens the journal for appending: the newest of the port's journal files (numbered at least
// `from`), or, when that one must be left as it is (a link, a FIFO, a file a copy shares, a
// read-only one), the next one, begun empty. Gives its number too.
Result<std::pair<File, uint64_t>> open_journal(const std::filesystem::path& dir, uint64_t from = 0) {
  uint64_t newest = from;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* ent = ::readdir(d))
      if (auto n = parse_journal_name(ent->d_name)) newest = std::max(newest, *n);
    ::closedir(d);
  }
  auto path = dir / journal_name(newest);
  if (auto why = write_refusal(path); why && newest < UINT64_MAX) {
    auto next = dir / journal_name(newest + 1);
    warn_once(path, fmt::format("{} {}: the port's journal goes on in {}", path.native(), *why, next.native()));
    path = next;
    ++newest;
  }
  auto file = open_regular(path, true);
  if (!file) return fail(std::move(file.error()).add_context(port_file_context("opening the journal", dir, path)));
  return std::pair<File, uint64_t>(std::move(*file), newest);
}

// A newest segment with nothing in it (begun just before its port's disk filled up) is
// removed when the recording goes on past it, so that retries leave no empty files behind.
void remove_if_empty(const std::filesystem::path& dir, uint64_t start) {
  struct stat raw, idx;
  const auto raw_path = dir / segment_raw_name(start), idx_path = dir / segment_idx_name(start);
  if (::lstat(raw_path.c_str(), &raw) != 0 || !S_ISREG(raw.st_mode) || raw.st_size != 0 || write_refusal(raw)) return;
  if (::lstat(idx_path.c_str(), &idx) == 0) {
    if (!S_ISREG(idx.st_mode) || idx.st_size != 0 || write_refusal(idx)) return;
    ::unlink(idx_path.c_str());
  }
  ::unlink(raw_path.c_str());
}

}  // namespace

Result<SegmentFiles> open_segment(const std::filesystem::path& dir, uint64_t start) {
  const auto raw_path = dir / segment_raw_name(start);
  const auto idx_path = dir / segment_idx_name(start);
  auto raw = open_regular(raw_path, true);
  if (!raw) return fail(std::move(raw.error()).add_context(port_file_context("opening the recording", dir, raw_path)));
  auto idx = open_regular(idx_path, true);
  if (!idx) return fail(std::move(idx.error()).add_context(port_file_context("opening the index", dir, idx_path)));
  auto size = file_size(idx->get());
  if (!size) return fail(std::move(size.error()).add_context(port_file_context("opening the index", dir, idx_path)));
  uint64_t whole = *size / INDEX_RECORD_SIZE * INDEX_RECORD_SIZE;
  if (whole != *size) {
    if (auto t = truncate_to(idx->get(), whole); !t)
      return fail(std::move(t.error()).add_context(port_file_context("repairing the index", dir, idx_path)));
  }
  return SegmentFiles{std::move(*raw), std::move(*idx)};
}

PortLog::FileId PortLog::id_of(const File& f) {
  struct stat st;
  if (!f || ::fstat(f.get(), &st) != 0) return {};
  return FileId{st.st_dev, st.st_ino};
}

bool PortLog::replaced(const std::filesystem::path& path, FileId id) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return st.st_dev != id.dev || st.st_ino != id.ino;
}

PortLog PortLog::without_files(const std::filesystem::path& dir, std::string why, uint64_t head) {
  PortLog log;
  log.dir_ = dir;
  log.segment_limit_ = SEGMENT_LIMIT;
  log.total_limit_ = TOTAL_LIMIT;
  log.cursor_ = log.segment_start_ = log.writeback_from_ = head;
  log.poisoned_ = true;
  log.why_ = std::move(why);
  return log;
}

Result<PortLog> PortLog::open_with(const std::filesystem::path& dir, uint64_t segment_limit,
                                   uint64_t total_limit, uint64_t at_least) {
  if (segment_limit == 0 || total_limit == 0)
    return fail(ErrorKind::InvalidInput, "log limits must be nonzero");
  auto about = [&](std::string_view doing, const std::filesystem::path& file) {
    return port_file_context(doing, dir, file);
  };
  if (auto m = make_dirs(dir); !m)
    return fail(std::move(m.error()).add_context(about("creating the recording directory", dir)));
  auto st = port_dir(dir, ErrorKind::InvalidInput);
  if (!st) return fail(std::move(st.error()).add_context(about("opening the recording directory", dir)));
  if (auto p = make_private(dir, *st); !p)
    return fail(std::move(p.error()).add_context(about("making private the recording directory", dir)));
  remove_orphan_indexes(dir);

  LogReader reader(dir);
  auto segs = reader.segments();
  if (!segs) return fail(segs.error());

  PortLog log;
  log.dir_ = dir;
  log.segment_limit_ = segment_limit;
  log.total_limit_ = total_limit;
  if (!segs->empty()) {
    log.segment_start_ = segs->back().start;
    log.cursor_ = segs->back().end();
    log.closed_.assign(segs->begin(), segs->end() - 1);
  }
  if (log.cursor_ > 0) {
    auto b = reader.byte_at(log.cursor_ - 1);
    if (!b) return fail(b.error());
    log.at_line_start_ = b->has_value() && **b == '\n';
  }
  // Cursors given to output that was never recorded are not given again: a new segment
  // begins past them.
  if (log.cursor_ < at_least) {
    if (!segs->empty()) {
      if (segs->back().length == 0) {
        remove_if_empty(dir, segs->back().start);
      } else {
        log.closed_.push_back(segs->back());
      }
    }
    log.segment_start_ = log.cursor_ = at_least;
    log.at_line_start_ = true;
  }
  // The newest segment goes on, or a new one begins at the head; past a name taken by
  // something else (a byte of the cursors is left out for each).
  for (uint64_t start = log.segment_start_; segment_name_taken(dir, start);) {
    const bool in_newest = !segs->empty() && start == segs->back().start;
    start = in_newest && log.cursor_ > start ? log.cursor_ : start + 1;
    if (in_newest) log.closed_.push_back(segs->back());
    log.segment_start_ = start;
    log.cursor_ = start;
  }
  auto files = open_segment(dir, log.segment_start_);
  if (!files) return fail(files.error());
  // The data file may have grown between the listing and the open only if another writer
  // exists, which is not allowed; its size now is the head.
  auto raw_size = file_size(files->raw.get());
  if (!raw_size) return fail(raw_size.error());
  log.cursor_ = log.segment_start_ + *raw_size;
  if (auto d = drop_records_past(dir, log.segment_start_, files->idx.get(), log.cursor_); !d)
    return fail(
        std::move(d.error()).add_context(about("checking the index", dir / segment_idx_name(log.segment_start_))));
  log.raw_ = std::move(files->raw);
  log.idx_ = std::move(files->idx);
  log.raw_id_ = id_of(log.raw_);
  log.idx_id_ = id_of(log.idx_);
  log.writeback_from_ = log.cursor_;
  auto events = open_journal(dir);
  if (!events) return fail(events.error());
  log.events_ = std::move(events->first);
  log.events_id_ = id_of(log.events_);
  log.journal_ = events->second;
  return log;
}

PortLog::PortLog() : work_(std::make_shared<BackgroundWork>()) {}

PortLog::~PortLog() = default;

void PortLog::set_background(Background background) { background_ = std::move(background); }

Status PortLog::schedule(std::function<Status()> job) {
  if (!background_) return job();
  work_->queued();
  background_([work = work_, job = std::move(job)] { work->finished(job()); });
  return {};
}

// The full segment is closed with a flush of it, its index and the journal, then the oldest
// segments go; both in the background, in that order, so nothing is deleted before what was
// written ahead of the deletion is on the disk.
Status PortLog::rotate() {
  if (!raw_) return fail(ErrorKind::Other, why_);
  auto events = duplicate(events_);
  if (!events) return fail(events.error());
  auto files = open_segment(dir_, cursor_);
  if (!files) return fail(files.error());
  File raw = std::exchange(raw_, std::move(files->raw));
  File idx = std::exchange(idx_, std::move(files->idx));
  raw_id_ = id_of(raw_);
  idx_id_ = id_of(idx_);
  closed_.push_back(Segment{segment_start_, cursor_ - segment_start_});
  // What the pruning below will delete, counted the same way.
  uint64_t sum = 0;
  for (const Segment& s : closed_) sum = sum > UINT64_MAX - s.length ? UINT64_MAX : sum + s.length;
  while (!closed_.empty() && sum > total_limit_) {
    sum -= closed_.front().length;
    closed_.pop_front();
  }
  segment_start_ = cursor_;
  writeback_from_ = cursor_;
  last_index_.reset();
  auto flush = [raw = std::make_shared<File>(std::move(raw)), idx = std::make_shared<File>(std::move(idx)),
                events = std::make_shared<File>(std::move(*events))]() -> Status {
    return sync_all({raw.get(), idx.get(), events.get()});
  };
  if (auto s = schedule(std::move(flush)); !s) return s;
  return schedule([dir = dir_, current = segment_start_, limit = total_limit_] { return prune(dir, current, limit); });
}

// Starts, without waiting for it, the writeback of what was appended since the last call: a
// full segment then reaches its closing flush mostly clean, and dirty pages never pile up
// into one long stall. Advisory: a failure here shows at the next flush.
void PortLog::start_writeback() {
  const auto from = static_cast<off64_t>(writeback_from_ - segment_start_);
  const auto len = static_cast<off64_t>(cursor_ - writeback_from_);
  writeback_from_ = cursor_;
  auto raw = duplicate(raw_);
  auto idx = duplicate(idx_);
  if (!raw || !idx) return;
  (void)schedule([raw = std::make_shared<File>(std::move(*raw)), idx = std::make_shared<File>(std::move(*idx)), from,
                  len]() -> Status {
    ::sync_file_range(raw->get(), from, len, SYNC_FILE_RANGE_WRITE);
    ::sync_file_range(idx->get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    return {};
  });
}

Status PortLog::leave_replaced_segment() {
  const auto path = dir_ / segment_raw_name(segment_start_);
  // Readers list the replacement with its own length: the new segment begins past it.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      segment_start_ <= UINT64_MAX - static_cast<uint64_t>(st.st_size))
    cursor_ = std::max(cursor_, segment_start_ + static_cast<uint64_t>(st.st_size));
  uint64_t next = cursor_;
  while (next < UINT64_MAX && (segment_name_taken(dir_, next))) ++next;
  cursor_ = next;
  warn_once(path, fmt::format("{} was replaced while the port recorded into it: the port records on in {}",
                              path.native(), (dir_ / segment_raw_name(next)).native()));
  return rotate();
}

Status PortLog::check_journal() {
  if (!events_) return {};
  const auto path = dir_ / journal_name(journal_);
  if (!replaced(path, events_id_) || journal_ == UINT64_MAX) return {};
  auto next = open_journal(dir_, journal_ + 1);
  if (!next) return fail(next.error());
  warn_once(path, fmt::format("{} was replaced while the port wrote into it: the port's journal goes on in {}",
                              path.native(), (dir_ / journal_name(next->second)).native()));
  events_ = std::move(next->first);
  events_id_ = id_of(events_);
  journal_ = next->second;
  return {};
}

Result<uint64_t> PortLog::append(std::string_view bytes, int64_t time) {
  const uint64_t n = bytes.size();
  if (n == 0) return cursor_;
  if (cursor_ > UINT64_MAX - n) return fail(ErrorKind::InvalidData, "log cursor overflow");
  if (poisoned_) {
    cursor_ += n;
    if (!raw_) return fail(ErrorKind::Other, why_);
    return fail(ErrorKind::Other, "log append failed; reopen it before writing again");
  }

  bool rotated = false;
  if (replaced(dir_ / segment_raw_name(segment_start_), raw_id_) ||
      replaced(dir_ / segment_idx_name(segment_start_), idx_id_)) {
    if (auto r = leave_replaced_segment(); !r) {
      poisoned_ = true;
      cursor_ += n;
      return fail(r.error());
    }
    rotated = true;
    if (cursor_ > UINT64_MAX - n) return fail(ErrorKind::InvalidData, "log cursor overflow");
  }
  // A name taken by something else is passed by: the segment grows on until the head has
  // moved past it.
  if (!rotated && cursor_ - segment_start_ >= segment_limit_ && !segment_name_taken(dir_, cursor_)) {
    if (auto r = rotate(); !r) return fail(r.error());
    rotated = true;
  }

  const uint64_t head = cursor_;
  records_.clear();
  std::optional<uint64_t> last_built;
  auto add = [&](uint64_t c) {
    char rec[INDEX_RECORD_SIZE];
    encode_record(IndexRecord{c, time}, rec);
    records_.append(rec, sizeof rec);
    last_built = c;
  };
  if (!last_index_ || at_line_start_ || head - *last_index_ >= 4096 || rotated) add(head);
  const char* data = bytes.data();
  const char* end = data + n;
  for (const char* p = data; p < end - 1;) {
    const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - 1 - p));
    if (!nl) break;
    const char* q = static_cast<const char*>(nl);
    add(head + static_cast<uint64_t>(q - data) + 1);
    p = q + 1;
  }

  dirty_ = true;
  if (auto w = write_all(raw_.get(), bytes); !w) {
    poisoned_ = true;
    last_index_.reset();
    cursor_ = head + n;
    return fail(std::move(w.error())
                    .add_context(port_file_context("writing the recording", dir_, dir_ / segment_raw_name(segment_start_))));
  }
  cursor_ = head + n;
  at_line_start_ = bytes.back() == '\n';
  if (last_built) last_index_ = last_built;

  if (!records_.empty()) {
    if (auto w = write_all(idx_.get(), records_); !w) {
      poisoned_ = true;
      return fail(std::move(w.error())
                      .add_context(port_file_context("writing the index", dir_, dir_ / segment_idx_name(segment_start_))));
    }
  }
  if (cursor_ - writeback_from_ >= WRITEBACK_STEP) start_writeback();
  return head;
}

Status PortLog::sync() {
  if (!raw_) return {};
  if (auto j = check_journal(); !j) spdlog::warn("{}", j.error().display());
  work_->wait_idle();
  Status earlier = work_->take_failure();
  if (!dirty_ && earlier) return earlier;
  dirty_ = false;
  writeback_from_ = cursor_;
  if (auto s = sync_all({&raw_, &idx_, &events_}); !s) {
    dirty_ = true;
    return s;
  }
  return earlier;
}

bool PortLog::settled() const { return !dirty_ && work_->settled(); }

Status PortLog::sync_later() {
  if (!raw_) return {};
  Status earlier = work_->take_failure();
  if (auto j = check_journal(); !j && earlier) earlier = std::move(j);
  // An idle port costs no flush: nothing was written since the last one. After a failed
  // flush the next one is tried again.
  if (!earlier) dirty_ = true;
  if (!dirty_) return earlier;
  dirty_ = false;
  auto raw = duplicate(raw_);
  auto idx = duplicate(idx_);
  auto events = duplicate(events_);
  if (!raw) return fail(raw.error());
  if (!idx) return fail(idx.error());
  if (!events) return fail(events.error());
  writeback_from_ = cursor_;
  auto flush = [raw = std::make_shared<File>(std::move(*raw)), idx = std::make_shared<File>(std::move(*idx)),
                events = std::make_shared<File>(std::move(*events))]() -> Status {
    return sync_all({raw.get(), idx.get(), events.get()});
  };
  if (auto s = schedule(std::move(flush)); !s) return s;
  return earlier;
}

}  // namespace zarv_store
