/*
 * Builds the text parts of a page stream for the filter, and for the backend reads such a stream
 * back and spools its pages. Next takes lines through Line and pixels through Read; both draw on
 * one buffer that Fill refills, so bytes read ahead past one document's END line wait there for
 * the next call. A failed or stopped read leaves its reason in why_ for Next's messages. A page
 * that repeats an earlier one ends up as a second name of the same file.
 */
#include "page_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "print_job.h"
#include "scheduler_lines.h"

namespace qx770::printfilter {

// A write may take fewer bytes than it was given, so the rest is offered again. One that takes
// nothing counts as failed, or the loop could turn forever.
bool WriteAllTo(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, p + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// The name has no newline of its own, so its length closes the line: one copy of a 4x6 page at 300
// dpi gives "PAGE 1 1200 1800 300 288 432 3", a newline and "4x6". The pixels must follow at once.
std::string PageHeader(const StreamPage& page) {
  return "PAGE " + std::to_string(page.copies) + " " + std::to_string(page.width) + " " +
         std::to_string(page.height) + " " + std::to_string(page.dpi) + " " + std::to_string(page.widthPoints) +
         " " + std::to_string(page.heightPoints) + " " + std::to_string(page.name.size()) + "\n" + page.name;
}

std::string ErrorRecord(const std::string& text) {
  const std::string words = text.substr(0, kStreamMaxError);
  return "ERROR " + std::to_string(words.size()) + "\n" + words;
}

namespace {

bool Fail(std::string* why, const std::string& text) {
  *why = text;
  return false;
}

}  // namespace

PageStreamReader::PageStreamReader(int fd, std::function<bool()> stopped)
    : fd_(fd), stopped_(std::move(stopped)), buf_(65536) {}

// Overwrites the buffer, so it may run only once at_ has reached end_. True means new bytes or
// ended_ set; the callers look again to learn which.
bool PageStreamReader::Fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
    if (n == 0) {
      ended_ = true;
      return true;
    }
    if (errno != EINTR) {
      why_ = std::string("the job's pages cannot be read: ") + std::strerror(errno);
      return false;
    }
    // Asked only after an interrupted read, so a stop signal must interrupt the call: a handler
    // set to restart system calls would leave the read waiting.
    if (stopped_ && stopped_()) {
      why_ = "the job was stopped while its pages were read";
      return false;
    }
  }
}

bool PageStreamReader::AtEnd() {
  while (at_ == end_ && !ended_)
    if (!Fill()) return true;
  return at_ == end_;
}

// Up to `size` bytes (fewer only at the end of the input); false when the
// input cannot be read or the reading was stopped.
bool PageStreamReader::Read(void* out, std::size_t size, std::size_t* got) {
  auto* p = static_cast<unsigned char*>(out);
  *got = 0;
  while (*got < size) {
    if (at_ == end_) {
      if (ended_) return true;
      if (!Fill()) return false;
      continue;
    }
    const std::size_t n = std::min(size - *got, end_ - at_);
    std::memcpy(p + *got, buf_.data() + at_, n);
    at_ += n;
    *got += n;
  }
  return true;
}

// A line of at most 200 characters without its newline; false at the end
// of the input, on a longer line or a failed read.
bool PageStreamReader::Line(std::string* line) {
  line->clear();
  for (;;) {
    char c;
    std::size_t got = 0;
    if (!Read(&c, 1, &got) || got == 0) return false;
    if (c == '\n') return true;
    // Keeps data without a newline, such as pixels, from being gathered without limit: 200
    // characters pass, the 201st ends the reading.
    if (line->size() >= 200) return false;
    line->push_back(c);
  }
}

// Each round reads one line and tries it as END, ERROR and PAGE in turn. `job` must come in fresh:
// an empty job->copies marks the first page, and copies are appended.
bool PageStreamReader::Next(const SpoolFolder& spool, StreamJob* job, std::string* why, const PageGate& gate) {
  std::string line;
  const std::string start(kPageStreamStart, std::strlen(kPageStreamStart) - 1);
  if (!Line(&line) || line != start)
    return Fail(why, why_.empty() ? "the job's data are not the pages of the queue's filter" : why_);
  std::vector<unsigned char> buf(65536);
  // Each page's digest and the first page that held its bytes.
  std::vector<std::pair<std::uint64_t, int>> spooled;
  std::uint64_t spooledBytes = 0;  // of the pages held once each
  for (int n = 1;; ++n) {
    if (!Line(&line))
      return Fail(why, why_.empty() ? "the job's pages break off before their end (the filter did not finish)" : why_);
    unsigned collate = 0;
    char tail = 0;
    // The %c catches whatever follows the number: "END 1" converts one item and is taken, "END 1x"
    // converts two and is not.
    if (std::sscanf(line.c_str(), "END %u%c", &collate, &tail) == 1 && collate <= 1) {
      if (job->copies.empty()) return Fail(why, "the job's pages hold no page");
      job->collate = collate == 1;
      return true;
    }
    unsigned textBytes = 0;
    if (std::sscanf(line.c_str(), "ERROR %u%c", &textBytes, &tail) == 1 && textBytes <= kStreamMaxError) {
      std::string text(textBytes, ' ');
      std::size_t got = 0;
      if (!Read(text.data(), textBytes, &got) || got != textBytes)
        return Fail(why, why_.empty() ? "the job's pages break off inside the filter's failure" : why_);
      for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
      job->filterFailed = true;
      return Fail(why, text.empty() ? "the queue's filter failed" : text);
    }
    StreamPage page;
    unsigned nameBytes = 0;
    // Seven items exactly, for the same reason. The bounds are checked before the page's size is
    // worked out: sides of at most 20000 keep a page to 1,200,000,000 bytes.
    if (std::sscanf(line.c_str(), "PAGE %u %u %u %u %u %u %u%c", &page.copies, &page.width, &page.height, &page.dpi,
                    &page.widthPoints, &page.heightPoints, &nameBytes, &tail) != 7 ||
        page.copies == 0 || page.copies > kStreamMaxCopies || page.width == 0 || page.width > kStreamMaxSide ||
        page.height == 0 || page.height > kStreamMaxSide || page.dpi == 0 || nameBytes > 64 ||
        static_cast<unsigned>(n) > kStreamMaxPages)
      return Fail(why, "page " + std::to_string(n) + " of the job's pages is not one the queue's filter writes");
    const StreamPage& first = job->copies.empty() ? page : job->first;
    if (page.width != first.width || page.height != first.height || page.dpi != first.dpi ||
        page.widthPoints != first.widthPoints || page.heightPoints != first.heightPoints)
      return Fail(why, "page " + std::to_string(n) + " of the job's pages differs from page 1 in size or resolution");
    page.name.resize(nameBytes);
    std::size_t got = 0;
    if (!Read(page.name.data(), nameBytes, &got) || got != nameBytes)
      return Fail(why, "the job's pages break off inside page " + std::to_string(n));
    // A name that is not a plain one is none: it never reaches a message.
    if (!IsPlainName(page.name)) page.name.clear();
    const std::uint64_t bytes = std::uint64_t{page.width} * page.height * 3;
    // Set before each step on the spool and cleared before each read of pixels, so that whichever
    // return ends the job, the flag tells a spool failure from a broken stream.
    job->spoolFailed = true;
    if (gate && !gate(n, page, bytes, spooledBytes, why)) return false;
    PageFile file;
    if (!spool.CreatePage(n, &file, why)) return false;
    std::uint64_t digest = kDigestStart;
    for (std::size_t left = static_cast<std::size_t>(bytes); left > 0;) {
      job->spoolFailed = false;
      if (!Read(buf.data(), std::min(left, buf.size()), &got)) return Fail(why, why_);
      if (got == 0) return Fail(why, "the job's pages break off inside page " + std::to_string(n));
      job->spoolFailed = true;
      if (!file.Write(buf.data(), got, why)) return false;
      digest = Digest(digest, buf.data(), got);
      left -= got;
    }
    if (!file.Close(why)) return false;
    // A page the same as one spooled before (the filters make collated
    // copies as pages of their own) becomes another name of that page: the
    // spool holds each page once, however many copies print it.
    int same = 0;
    // The digest only picks candidates; SamePages compares the bytes, so two different pages with
    // one digest are both kept.
    for (const auto& [d, first] : spooled)
      if (d == digest && spool.SamePages(first, n)) {
        same = first;
        break;
      }
    if (same != 0) {
      // The new file goes first, since a link cannot take a name in use. Its bytes are not added:
      // pages A, B, A of 6,480,000 bytes each leave spooledBytes at 12,960,000.
      if (!spool.RemovePage(n, why) || !spool.LinkPage(same, n, why)) return false;
    } else {
      spooled.emplace_back(digest, n);
      spooledBytes += bytes;
    }
    job->spoolFailed = false;
    if (job->copies.empty()) job->first = page;
    job->copies.push_back(page.copies);
  }
}

}  // namespace qx770::printfilter
