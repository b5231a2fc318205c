// The record of a queue job: written whole and read back as it was, read
// from the links an earlier version kept, and refused whole (with a logged
// line saying why) when it is cut short, changed, garbage or not root's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "job_links.h"
#include "job_record.h"
#include "temp_root.h"

namespace QX770_UNITY_ID {

namespace fs = std::filesystem;
using qx770::printfilter::JobKey;
using qx770::printfilter::JobLinks;
using qx770::printfilter::JobPhase;
using qx770::printfilter::JobRecord;
using qx770::printfilter::JobRecords;
using qx770::printfilter::ParseRecord;
using qx770::printfilter::RecordDocument;
using qx770::printfilter::RecordEnd;
using qx770::printfilter::RecordOrder;
using qx770::printfilter::RecordStop;
using qx770::printfilter::RecordText;

// A record with every field set to something other than its default.
JobRecord FullRecord() {
  JobRecord r;
  r.queue = "QX770_Printer_2";
  r.serial = "SNQ2";
  r.job = "12";
  r.created = 1797441051;
  r.completed = 1797441099;
  r.phase = JobPhase::left;
  r.round = 2;
  r.fruitless = 1;
  r.stop = RecordStop::leave;
  r.stopWords = "the queue was paused";
  r.end = RecordEnd::left;
  r.failure = "The job did not end\nby its deadline";
  r.sheetsTold = 4;
  r.sheetsCounted = 3;
  r.totals = true;
  r.deadline = 10800000;
  RecordDocument first;
  first.number = 1;
  first.asked = 2;
  first.files = 1;
  first.order = RecordOrder{0, 77, 7, "3f2a-19.5.1c", "", 0, 2, 2, 0, true, false};
  RecordDocument second;
  second.number = 2;
  second.asked = 6;
  second.files = 3;
  second.order = RecordOrder{2, 80, 7, "", "handover_3.mark", 2, 4, 1, 1, false, true};
  r.documents = {first, second};
  return r;
}

TEST(JobRecord, ARecordIsReadBackAsItWasWritten) {
  JobRecord r = FullRecord();
  std::string why;
  std::optional<JobRecord> back = ParseRecord(RecordText(r), &why);
  ASSERT_TRUE(back) << why;
  // Free text is one line in the record.
  r.failure = "The job did not end by its deadline";
  EXPECT_EQ(*back, r);
  EXPECT_EQ(back->Cut(), 2u + 2u + 1u);
  EXPECT_EQ(back->Asked(), 8u);

  // A record of a job just begun: no documents, no order.
  JobRecord fresh;
  fresh.job = "3";
  fresh.created = 1;
  back = ParseRecord(RecordText(fresh), &why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(*back, fresh);
  EXPECT_EQ(back->Order(), nullptr);
}

// Whatever part of a record is missing, changed or added, it is refused
// whole: never a record read in part (a torn write, a file changed in
// place).
TEST(JobRecord, ARecordCutShortChangedOrOfAnotherFormIsRefusedWhole) {
  const std::string text = RecordText(FullRecord());
  std::string why;
  for (std::size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE("cut to " + std::to_string(n) + " bytes");
    EXPECT_FALSE(ParseRecord(text.substr(0, n), &why));
    EXPECT_FALSE(why.empty());
  }
  for (std::size_t i = 0; i < text.size(); i += 7) {
    SCOPED_TRACE("byte " + std::to_string(i) + " changed");
    std::string changed = text;
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(ParseRecord(changed, &why));
  }
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // in the refusal's words
  };
  // A body closed by the line that counts and sums it, as a record's is: a
  // record whose lines are wrong is refused for them, not for its sum.
  auto closed = [](const std::string& body) {
    std::uint64_t h = 1469598103934665603ULL;
    for (const unsigned char c : body) {
      h ^= c;
      h *= 1099511628211ULL;
    }
    char sum[64];
    std::snprintf(sum, sizeof sum, "sum %zu %016llx\n", body.size(), static_cast<unsigned long long>(h));
    return body + sum;
  };
  const std::string body = text.substr(0, text.rfind("sum "));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string b = body;
    const std::size_t at = b.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return closed(b.replace(at, from.size(), to));
  };
  const std::vector<Case> cases = {
      {"empty", "", "not a job's record"},
      {"garbage", "order 0 77 65534 ab-1.2\n", "not a job's record"},
      {"another form's header", "qx770-job-record 2\n" + text.substr(text.find('\n') + 1), "not a job's record"},
      {"no closing line", body, "cut short"},
      {"two records' halves", text.substr(0, text.size() / 2) + text.substr(text.size() / 2 - 3), "changed or torn"},
      {"an unknown phase", replaced("phase left", "phase flying"), "\"phase\""},
      {"an unknown line", replaced("phase left\n", "phase left\ncolour red\n"), "\"colour\""},
      {"a line missing", replaced("deadline 10800000\n", ""), "missing"},
      {"a document out of turn", replaced("document 2 6 3", "document 3 6 3"), "\"document\""},
      {"an order before any document", replaced("document 1 2 1\n", ""), "\"order\""},
      {"an order naming neither id nor mark", replaced("80 7 - handover_3.mark", "0 7 - -"), "\"order\""},
      {"more cut than its copies", replaced("2 4 1 1 0 1", "2 4 4 1 0 1"), "\"order\""},
      {"a printer number past 16", replaced("order 2 80", "order 17 80"), "\"order\""},
      {"a run no backend writes", replaced("3f2a-19.5.1c", "../../x"), "\"order\""},
      {"a negative creation time", replaced("created 1797441051", "created -1"), "\"created\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    why.clear();
    EXPECT_FALSE(ParseRecord(c.text, &why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  // The body as it was, closed so, is a record: the cases above fail for
  // their edits alone.
  EXPECT_TRUE(ParseRecord(closed(body), &why)) << why;
}

// Written whole in root's folder: read back by any process of the job (the
// same job whatever its queue), pruned with the links, never read when it
// is not root's or names another job; a job without a record is read from
// the links an earlier version wrote (a move's cuts, the run of its order).
TEST(JobRecord, RecordsAreKeptWholeInRootsFolderAndOldLinksAreStillRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root keeps records";
  qx770::test::TempRoot root;
  const std::string folder = root.root() + "/links";
  const JobRecords records(folder);
  const JobKey key{"QX770_Printer_2", "12", 1797441051, 1};
  EXPECT_EQ(records.Find(key).found, JobRecords::Found::none);

  const JobRecord r = FullRecord();
  std::string why;
  ASSERT_TRUE(records.Keep(r, &why)) << why;
  const std::string file = folder + "/12.1797441051.record";
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  JobRecords::Read read = records.Find({"QX770_Printer", "12", 1797441051, 1});
  ASSERT_EQ(read.found, JobRecords::Found::record) << read.why;
  EXPECT_EQ(read.record.queue, "QX770_Printer_2");
  EXPECT_EQ(read.record.documents, r.documents);
  // No new file of a writer is left behind.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find(".new"), std::string::npos) << e.path();

  // Refused whole, saying why: a torn file, garbage, another job's record,
  // a file that is not root's.
  const std::string text = RecordText(r);
  struct Case {
    const char* name;
    std::string text;
    uid_t owner;
    const char* why;
  };
  JobRecord other = r;
  other.job = "13";
  const std::vector<Case> cases = {
      {"torn", text.substr(0, text.size() - 9), 0, "cut short"},
      {"garbage", std::string(300, '\x7f'), 0, "not a job's record"},
      {"another job's record", RecordText(other), 0, "another job"},
      {"not root's", text, 65534, "not a file of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::trunc) << c.text;
    ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
    read = records.Find(key);
    EXPECT_EQ(read.found, JobRecords::Found::refused);
    EXPECT_NE(read.why.find(c.why), std::string::npos) << read.why;
    EXPECT_NE(read.why.find(file), std::string::npos) << read.why;
  }
  ASSERT_EQ(::unlink(file.c_str()), 0);

  // The links of an earlier version: document 1 printed in full by order
  // 77, document 2 moved here with 3 of its 7 copies cut.
  const JobLinks links(folder);
  ASSERT_TRUE(links.Keep(key, {0, 77, 7, "ab-1.2", 0, 2}, &why)) << why;
  ASSERT_TRUE(links.Keep({"QX770_Printer_2", "12", 1797441051, 2}, {0, 80, 7, "ab-1.2", 1, 6, 0, true, 2}, &why))
      << why;
  read = records.Find(key);
  ASSERT_EQ(read.found, JobRecords::Found::links);
  ASSERT_EQ(read.record.documents.size(), 2u);
  EXPECT_EQ(read.record.job, "12");
  EXPECT_EQ(read.record.created, 1797441051);
  EXPECT_EQ(read.record.documents[0].order->orderId, 77u);
  EXPECT_FALSE(read.record.documents[0].order->ended);
  EXPECT_EQ(read.record.documents[0].order->run, "ab-1.2");
  const RecordOrder& moved = *read.record.documents[1].order;
  EXPECT_TRUE(moved.ended);
  EXPECT_EQ(moved.from, 1u);
  EXPECT_EQ(moved.cut, 2u);
  EXPECT_EQ(read.record.documents[1].Cut(), 3u);
  EXPECT_EQ(read.record.phase, JobPhase::left);
  EXPECT_EQ(read.record.stop, RecordStop::requeue);
  // A record, once written, is read before the links.
  ASSERT_TRUE(records.Keep(r, &why)) << why;
  EXPECT_EQ(records.Find(key).found, JobRecords::Found::record);

  // Pruned with the links: past JobLinks::kKept, the oldest go.
  for (std::size_t n = 0; n < JobLinks::kKept + 5; ++n) {
    JobRecord each = FullRecord();
    each.job = std::to_string(1000 + n);
    ASSERT_TRUE(records.Keep(each, &why)) << why;
  }
  EXPECT_EQ(records.Find(key).found, JobRecords::Found::none) << "the oldest record was pruned";
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    (void)e;
    ++left;
  }
  EXPECT_EQ(left, JobLinks::kKept);
}

// The backend keeps each document's order in the job's record and finds
// it there again (the same job on another queue too): an order cancelled
// for good with its cuts (the job paused, held or moved); a reprint's first
// order starts the record afresh, so no order of the printing before is
// taken for the reprint's; a job with only the links of an earlier version
// keeps them in its record; a record refused names no order, saying why.
TEST(JobRecord, TheBackendKeepsEachDocumentsOrderInTheJobsRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root keeps records";
  using qx770::printfilter::LinkedOrder;
  qx770::test::TempRoot root;
  const std::string folder = root.root() + "/links";
  const JobRecords records(folder);
  const JobKey first{"QX770_Printer", "12", 1797441051, 1, "SNQ1"}, second{"QX770_Printer", "12", 1797441051, 2, "SNQ1"};
  std::string why, refused, serial;
  EXPECT_FALSE(records.FindOrder(first, &refused, &serial));
  EXPECT_EQ(refused, "");

  ASSERT_TRUE(records.KeepOrder(first, {0, 77, 7, "ab-1.2", 0, 2}, &why)) << why;
  ASSERT_TRUE(records.KeepOrder(second, {0, 78, 7, "ab-1.2", 0, 6}, &why)) << why;
  std::optional<LinkedOrder> found = records.FindOrder({"QX770_Printer_2", "12", 1797441051, 1}, &refused, &serial);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 77u);
  EXPECT_EQ(found->run, "ab-1.2");
  EXPECT_FALSE(found->ended);
  // The printer of the queue it was kept on: a run on another queue finds
  // the order left on that printer.
  EXPECT_EQ(serial, "SNQ1");
  // Its next round, after 2 of its 6 copies cut, then cancelled for good
  // with 1 more cut: the next run prints from copy 4 on.
  ASSERT_TRUE(records.KeepOrder(second, {0, 79, 7, "ab-1.2", 2, 4}, &why)) << why;
  ASSERT_TRUE(records.KeepOrder(second, {0, 79, 7, "ab-1.2", 2, 4, 0, true, 1}, &why)) << why;
  found = records.FindOrder(second, &refused, &serial);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->orderId, 79u);
  EXPECT_TRUE(found->ended);
  EXPECT_EQ(found->from + found->cut, 3u);
  EXPECT_EQ(records.FindOrder(first, &refused, &serial)->orderId, 77u) << "the other document kept";
  const JobRecords::Read read = records.Find(first);
  ASSERT_EQ(read.found, JobRecords::Found::record);
  EXPECT_EQ(read.record.phase, JobPhase::left);
  EXPECT_EQ(read.record.stop, RecordStop::requeue);

  // A reprint: its first order starts the record afresh.
  ASSERT_TRUE(records.KeepOrder(first, {0, 90, 7, "ab-1.2", 0, 2, 1797441099}, &why)) << why;
  found = records.FindOrder(first, &refused, &serial);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->completed, 1797441099);
  EXPECT_FALSE(records.FindOrder(second, &refused, &serial)) << "the first printing's order is not the reprint's";

  // A job with the links of an earlier version keeps them in its record.
  const JobLinks links(folder);
  const JobKey old{"QX770_Printer", "20", 1797441051, 1};
  ASSERT_TRUE(links.Keep(old, {0, 55, 7, "ab-1.2", 0, 3}, &why)) << why;
  ASSERT_TRUE(records.KeepOrder({"QX770_Printer", "20", 1797441051, 2}, {0, 56, 7, "ab-1.2", 0, 1}, &why)) << why;
  EXPECT_EQ(records.Find(old).found, JobRecords::Found::record);
  EXPECT_EQ(records.FindOrder(old, &refused, &serial)->orderId, 55u);

  // A record torn: no order, and why.
  std::ofstream(records.FileName("12", 1797441051), std::ios::trunc) << "qx770-job-record 1\njob 12\n";
  EXPECT_FALSE(records.FindOrder(first, &refused, &serial));
  EXPECT_NE(refused.find("cut short"), std::string::npos) << refused;
}

}  // namespace QX770_UNITY_ID
