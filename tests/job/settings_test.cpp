// The job manager's settings: waveform switching, the head-cleaning wait
// and the cleaning-job settings and thresholds.
#include <unistd.h>

#include <map>

#include "job_fixture.h"

namespace qx770::test {
namespace QX770_UNITY_ID {

// The settings are read by direct calls on a job manager built in each test, so no thread has to
// run.
class JobSettings : public JobEnvironment {
 protected:
  void WriteIni(const std::string& text) { root_->WriteInstallFile("QX770.INI", text); }
  // The result of unlink is ignored, so a file that is already gone is no error.
  void RemoveIni() { ::unlink((root_->InstallDir() + "/QX770.INI").c_str()); }
};

// [WAVEFORM_SWITCHING] with a switch and five tables; `change` replaces one
// "key=value" line (an empty value removes the key).
std::string Waveform(const std::string& sw, const std::string& key = "", const std::string& value = "") {
  std::string text = "[WAVEFORM_SWITCHING]\n";
  // When the switch itself is the key to change, it is left out here and added at the end of the
  // section with its new value.
  if (key != "Waveform_Switching_Sw") text += "Waveform_Switching_Sw=" + sw + "\n";
  // The bounds of the five tables; with thresholds of 5 * n, table 2 reads 180, 220 and 10.
  const int lo[] = {110, 180, 230, 280, 330}, hi[] = {170, 220, 270, 320, 410};
  for (int n = 1; n <= 5; ++n) {
    std::map<std::string, std::string> kv = {{"Min", std::to_string(lo[n - 1])},
                                             {"Max", std::to_string(hi[n - 1])},
                                             {"Thresh", std::to_string(5 * n)}};
    for (auto& [suffix, v] : kv) {
      std::string k = "Waveform_Switching_Tbl" + std::to_string(n) + "_" + suffix;
      if (k == key) {
        // An empty value leaves the line out altogether, which is how the rows with a missing key
        // are made.
        if (!value.empty()) text += k + "=" + value + "\n";
      } else {
        text += k + "=" + v + "\n";
      }
    }
  }
  if (key == "Waveform_Switching_Sw" && !value.empty()) text += "Waveform_Switching_Sw=" + value + "\n";
  return text;
}

// Compares field by field, so bytes between the fields cannot make equal settings look different.
bool SameData(const WaveFormSwitchingData& a, const WaveFormSwitchingData& b) {
  if (a.uiExec != b.uiExec) return false;
  for (int i = 0; i < kWaveFormTableCount; ++i)
    if (a.tbl[i].usMinTemp != b.tbl[i].usMinTemp || a.tbl[i].usMaxTemp != b.tbl[i].usMaxTemp ||
        a.tbl[i].usThresh != b.tbl[i].usThresh)
      return false;
  return true;
}

TEST_F(JobSettings, WaveformSwitchingIsAllReadOrAllDefaults) {
  // The same numbers that Waveform writes, so the two have to be changed together.
  const WaveFormSwitchingData written = {0, {{110, 170, 5}, {180, 220, 10}, {230, 270, 15}, {280, 320, 20}, {330, 410, 25}}};
  WaveFormSwitchingData on = written;
  on.uiExec = 1;
  WaveFormSwitchingData maxThresh = written;
  maxThresh.tbl[4].usThresh = 1000;
  WaveFormSwitchingData equalEnds = written;
  // Equal ends are a valid range; only a maximum below its minimum, 179 against 180, is refused.
  equalEnds.tbl[1].usMaxTemp = 180;
  WaveFormSwitchingData leadingDigits = written;
  leadingDigits.tbl[0].usMinTemp = 150;
  // One bad value discards all sixteen. The large numbers must be checked before they are cut:
  // 4294967297 would become 1 in 32 bits, 66536 would become 1000 and 65536 would become 0 in 16
  // bits, and each would then pass.
  struct Case {
    const char* name;
    std::string ini;  // "" = no QX770.INI
    WaveFormSwitchingData expected;
  } cases[] = {
      {"an empty section", "[WAVEFORM_SWITCHING]\n", waveformDefault},
      {"no section", "[SDKMAIN]\nPRNCHKINTERVAL=3000\n", waveformDefault},
      {"no QX770.INI", "", waveformDefault},
      {"switch off with fifteen valid values", Waveform("0"), written},
      {"switch on", Waveform("1"), on},
      {"switch 2", Waveform("2"), waveformDefault},
      {"switch past 32 bits", Waveform("4294967297"), waveformDefault},
      {"switch not a number", Waveform("on"), waveformDefault},
      {"a missing maximum of table 3 takes tables 1 and 2 back too",
       Waveform("0", "Waveform_Switching_Tbl3_Max", ""), waveformDefault},
      {"a missing threshold", Waveform("0", "Waveform_Switching_Tbl2_Thresh", ""), waveformDefault},
      {"a maximum equal to its minimum", Waveform("0", "Waveform_Switching_Tbl2_Max", "180"), equalEnds},
      {"a maximum below its minimum", Waveform("0", "Waveform_Switching_Tbl2_Max", "179"), waveformDefault},
      {"threshold 1000", Waveform("0", "Waveform_Switching_Tbl5_Thresh", "1000"), maxThresh},
      {"threshold 1001", Waveform("0", "Waveform_Switching_Tbl5_Thresh", "1001"), waveformDefault},
      {"a bound that 16 bits would cut to 1000", Waveform("0", "Waveform_Switching_Tbl1_Max", "66536"),
       waveformDefault},
      {"a minimum that 16 bits would cut to 0", Waveform("0", "Waveform_Switching_Tbl4_Min", "65536"),
       waveformDefault},
      {"trailing text after the digits", Waveform("0", "Waveform_Switching_Tbl1_Min", "150abc"), leadingDigits},
      {"a value that does not begin with a digit", Waveform("0", "Waveform_Switching_Tbl1_Min", "-5"),
       waveformDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous row is still there, so a row without one has to remove it.
    if (c.ini.empty()) RemoveIni();
    else WriteIni(c.ini);
    SdkJobManagement job(2);
    // A read after a good one replaces the whole record.
    job.GetWaveFormSwitchingData()->tbl[2].usThresh = 777;
    // Answers 0 even without QX770.INI, unlike the two readers tested below, which report
    // 0x50210034 in that case.
    EXPECT_EQ(job.GetWaveFormSwitchingInfo(), 0u);
    EXPECT_TRUE(SameData(*job.GetWaveFormSwitchingData(), c.expected));
  }
}

TEST_F(JobSettings, HeadCleaningWaitTime) {
  // Valid from 0 to 1000; anything else gives 80. 66536 would be 1000 in 16 bits and 4294967296
  // would be 0 in 32 bits, both valid values, so getting 80 shows that the range is checked on the
  // full number.
  struct Case {
    const char* value;  // nullptr: no key
    std::uint32_t expected;
  } cases[] = {{"0", 0}, {"1000", 1000}, {"1001", 80}, {"", 80}, {nullptr, 80}, {"66536", 80},
               {"4294967296", 80}, {"25", 25}, {"x", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    WriteIni(c.value ? std::string("[SDKIMG]\nHeadCleaningWaitTime=") + c.value + "\n" : "[SDKIMG]\n");
    SdkJobManagement job(1);
    // A bad or missing value is not an error: the default is taken and the answer is still 0.
    EXPECT_EQ(job.GetHeadCleaningWaitTimeIniFileValue(), 0u);
    EXPECT_EQ(job.GetHeadCleaningWaitTime(), c.expected);
  }
  RemoveIni();
  SdkJobManagement job(1);
  // Only a missing file is reported, and the default is in place even then.
  EXPECT_EQ(job.GetHeadCleaningWaitTimeIniFileValue(), 0x50210034u);
  EXPECT_EQ(job.GetHeadCleaningWaitTime(), 80u);
}

TEST_F(JobSettings, CleaningJobSettingsAndSwitches) {
  // all is the switch in [CLEANING_JOB] for every printer, prn the one in the printer's own
  // section. Each bad value falls back to its own default, unlike the waveform settings, where one
  // takes all of them back.
  struct Case {
    const char* name;
    std::string ini;
    std::uint32_t temp, humid, feed, begin, in, end, all, prn;
  } cases[] = {
      {"no sections", "[SDKMAIN]\n", 30, 20, 2040, 200, 200, 200, 1, 1},
      {"every key",
       "[CLEANING_JOB]\nEXEC_TEMPERATURE=25\nEXEC_HUMIDITY=40\nEXEC_PRINT_FEED_IN_JOB=100\nBEGIN_JOB_FEED=0\n"
       "IN_JOB_FEED=7\nEND_JOB_FEED=8\nEXEC_CLEANINGJOB=0\n[SDKIMAGE03]\nEXEC_CLEANINGJOB=0\n",
       25, 40, 100, 0, 7, 8, 0, 0},
      {"another printer's section", "[SDKIMAGE04]\nEXEC_CLEANINGJOB=0\n", 30, 20, 2040, 200, 200, 200, 1, 1},
      {"values past 32 bits and not numbers",
       "[CLEANING_JOB]\nEXEC_TEMPERATURE=99999999999\nEXEC_HUMIDITY=abc\nEXEC_CLEANINGJOB=x\n", 30, 20, 2040, 200,
       200, 200, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteIni(c.ini);
    // Number 3 picks the section [SDKIMAGE03], so the row with [SDKIMAGE04] must leave the
    // defaults.
    SdkJobManagement job(3);
    EXPECT_EQ(job.GetCleaningJobIniFileValue(), 0u);
    const CleaningJobInfo* i = job.GetCleaningJobInfo();
    EXPECT_EQ(i->uiExecTemperrature, c.temp);
    EXPECT_EQ(i->uiExecHumidity, c.humid);
    EXPECT_EQ(i->uiExecFeed, c.feed);
    EXPECT_EQ(i->uiBeginJobFeed, c.begin);
    EXPECT_EQ(i->uiInJobFeed, c.in);
    EXPECT_EQ(i->uiEndJobFeed, c.end);
    EXPECT_EQ(i->uiExecCleaningJob, c.all);
    EXPECT_EQ(i->uiExecCleaningJobPrn, c.prn);
    // Three conditions in one: a begin feed of 0 turns the job off just as either switch does.
    EXPECT_EQ(job.IsEnableBeginCleaningJob(), c.begin && c.all && c.prn);
  }
  RemoveIni();
  SdkJobManagement job(3);
  EXPECT_EQ(job.GetCleaningJobIniFileValue(), 0x50210034u);
  EXPECT_TRUE(log_->Contains("[3] Ini Fail read Fail"));
}

TEST_F(JobSettings, PrintersOwnSwitchIsReadAgainAtEachBeginCheck) {
  WriteIni("[CLEANING_JOB]\nEXEC_CLEANINGJOB=1\n");
  SdkJobManagement job(3);
  ASSERT_EQ(job.GetCleaningJobIniFileValue(), 0u);
  EXPECT_TRUE(job.IsEnableBeginCleaningJob());
  WriteIni("[CLEANING_JOB]\nEXEC_CLEANINGJOB=1\n[SDKIMAGE03]\nEXEC_CLEANINGJOB=0\n");
  // No settings are read between the two checks, so the change can only have been picked up by the
  // check itself.
  EXPECT_FALSE(job.IsEnableBeginCleaningJob());
  // The other settings are read only at start-up; without the file the
  // switches keep their last values.
  RemoveIni();
  // Without the file the default would be 1; false shows that the last value read, 0, is kept.
  EXPECT_FALSE(job.IsEnableBeginCleaningJob());
  EXPECT_EQ(job.GetCleaningJobInfo()->uiExecCleaningJobPrn, 0u);
}

// The threshold check of a running job manager's queue object.
class CleaningThreshold : public JobEnvironment {};

TEST_F(CleaningThreshold, HeadTemperatureAndHumidityAgainstTheSettings) {
  // Settings are whole units, measurements tenths. By default the head needs at least 30 * 10 =
  // 300 and the humidity at most 20 * 10 = 200, both ends included. The setting 6554 becomes
  // 65540, which 16 bits would cut to 4 and let 300 pass, so the product needs a wider type; 3276
  // gives 32760, the highest multiple of ten a 16-bit reading can still reach.
  struct Case {
    const char* temperature;  // EXEC_TEMPERATURE, nullptr: none
    std::int16_t headTemp, headHumidity;
    bool expected;
  } cases[] = {
      {nullptr, 300, 200, true},   {nullptr, 299, 200, false}, {nullptr, 300, 201, false},
      {"0", 0, 200, true},          {"0", -1, 0, false},        {"6554", 300, 200, false},
      {"6554", 32767, 200, false}, {"3276", 32760, 200, true},
  };
  // One record serves the pipelines of all the job managers made below.
  auto record = std::make_shared<PipelineRecord>();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.temperature ? c.temperature : "default") << " " << c.headTemp << " "
                                      << c.headHumidity);
    root_->WriteInstallFile("QX770.INI", c.temperature ? std::string("[CLEANING_JOB]\nEXEC_TEMPERATURE=") +
                                                            c.temperature + "\n"
                                                      : "[CLEANING_JOB]\n");
    SdkJobManagement job(5, 0, StandInPipeline::Maker(record));
    // The queue object that does the check needs Initialize first.
    ASSERT_EQ(job.Initialize(), 0u);
    ASSERT_EQ(job.GetCleaningJobIniFileValue(), 0u);
    PrinterOperatingInfo ope{};
    ope.HeadTemp = c.headTemp;
    ope.HeadHumidity = c.headHumidity;
    // Written after the job manager is up, so the check must read the store at the time of the
    // call.
    ASSERT_TRUE(store_.SetPrinterOperatingInfo(5, &ope));
    EXPECT_EQ(job.CheckCleaningJobThreshold(), c.expected);
  }
  // Without the printer's operating information the answer is no.
  SdkJobManagement job(5, 0, StandInPipeline::Maker(record));
  ASSERT_EQ(job.Initialize(), 0u);
  // Removed only after Initialize has succeeded, so the check is the first to miss it.
  nsdk::store::Remove();
  EXPECT_FALSE(job.CheckCleaningJobThreshold());
  EXPECT_TRUE(log_->Contains("[SdkIFUtility::GetPrinterOperationgInfo] Error"));
}

TEST_F(CleaningThreshold, StateStaysIdleAndResetsChangeNothing) {
  auto record = std::make_shared<PipelineRecord>();
  SdkJobManagement job(5, 0, StandInPipeline::Maker(record));
  ASSERT_EQ(job.Initialize(), 0u);
  EXPECT_EQ(job.GetJobManagerStatus(), 1u);
  EXPECT_FALSE(job.IsProcessingCleaningJob());
  EXPECT_FALSE(job.IsProcessingCleaningJobAll());
  // The pointer is kept for the whole test; later changes must be visible through it, so it has to
  // point at the live settings and not at a copy.
  const CleaningJobInfo* i = job.GetCleaningJobInfo();
  EXPECT_EQ(i->uiExecType, jobTypeBeginJob);
  EXPECT_FALSE(i->bProcessFlag);
  job.SetForceCleaningJob(2);
  EXPECT_EQ(i->uiForceCleaningJob, 2u);
  // Called on an idle manager: status, type and flag must come out as they went in, and only the
  // log line shows that the type was set again.
  job.GetJobManagerInfo()->pJobMngQueueObj->ResetCleanFlag();
  EXPECT_EQ(job.GetJobManagerStatus(), 1u);
  EXPECT_EQ(i->uiExecType, jobTypeBeginJob);
  EXPECT_FALSE(i->bProcessFlag);
  EXPECT_TRUE(log_->Contains("[5] SetCleaningJobExecType(jobTypeBeginJob)"));
}

}  // namespace
}  // namespace qx770::test
