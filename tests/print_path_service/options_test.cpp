// How nvsd reads one message into its print parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk_process.h"

namespace QX770_UNITY_ID {

// The zeroing has to come before Set_SDK_FixedParameter, or it would wipe the values that call
// sets. It also leaves szSerial an empty string, which the refused device URIs below rely on. A
// new struct for each text keeps one parse from showing through in the next.
SDKParam Fresh() {
  SDKParam p;
  std::memset(&p, 0, sizeof p);
  Set_SDK_FixedParameter(&p);
  return p;
}

// Ten comma-separated fields, accepted as they stand. The tests below vary this text, so a change
// to a label or value here must be carried into the strings they search for.
const std::string kInfo = "JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,PictureVal=3,PictureV2=4,"
                          "ResolutionVal=600,/spool/job_";

TEST(NvsdPrnFileInfo, FieldsByPositionBehindTheirLabels) {
  SDKParam p = Fresh();
  // Points become tenths of a millimetre through 254 / 72: 288 gives 1016 and 432 gives 1524. The
  // width lands in iSizeB and the height in iSizeA.
  ASSERT_EQ(Get_SDKParam_FromPrnFileInfo(kInfo.c_str(), &p), 0);
  EXPECT_EQ(p.iFirstValue, 7);
  EXPECT_EQ(p.iPageCount, 2);
  EXPECT_EQ(p.iSizeB, 1016);  // 288 pt
  EXPECT_EQ(p.iSizeA, 1524);  // 432 pt
  EXPECT_EQ(p.iPictureVal1, 3);
  EXPECT_EQ(p.iPictureVal2, 4);
  EXPECT_EQ(p.iResolutionVal, 600);
  EXPECT_STREQ(p.szBasePath, "/spool/job_");

  // Empty fields do not count; labels are skipped unread; decimals truncate.
  p = Fresh();
  // An X stands where the equals sign was, so only the length of a label matters: ten characters
  // are passed over in JobNumberX3 and the number starts at the 3. Truncation is toward zero, so
  // -2.5 becomes -2, where rounding down would give -3.
  ASSERT_EQ(Get_SDKParam_FromPrnFileInfo(
                ",,JobNumberX3,,PageNumX1,a,,b,PaperWidX100.5,PaperHeiX0.3,PictureValX9.9,PictureV2X-2.5,"
                "ResolutionValX300,/s/p",
                &p),
            0);
  EXPECT_EQ(p.iFirstValue, 3);
  EXPECT_EQ(p.iPageCount, 1);
  EXPECT_EQ(p.iSizeB, 354);  // 100.5 * 254 / 72 = 354.58
  EXPECT_EQ(p.iSizeA, 1);    // 0.3 * 254 / 72 = 1.058
  EXPECT_EQ(p.iPictureVal1, 9);
  EXPECT_EQ(p.iPictureVal2, -2);

  // The first value, the copies of each page, may be as many as the print
  // road takes.
  p = Fresh();
  std::string most = kInfo;
  // 11 is the length of "JobNumber=7". CopyCount= has ten characters like JobNumber=, so the
  // digits still begin where the parser looks for them.
  most.replace(0, 11, "CopyCount=999");
  ASSERT_EQ(Get_SDKParam_FromPrnFileInfo(most.c_str(), &p), 0);
  EXPECT_EQ(p.iFirstValue, 999);
}

TEST(NvsdPrnFileInfo, RefusedTexts) {
  // Takes the text by value, so kInfo stays intact. The field must occur in it: otherwise find
  // returns npos and std::string::replace throws out_of_range.
  auto replace = [](std::string from, const std::string& field, const std::string& with) {
    return from.replace(from.find(field), field.size(), with);
  };
  // Each replace case alters one field of an accepted text, so the refusal can be traced to that
  // field. "Job=7" has five characters, fewer than the ten to be skipped. 4294967296 is 2 to the
  // power 32 and would wrap to 0 if cut to 32 bits. The 512-character base path keeps the whole
  // text below 1023, so it is the path's own limit that answers.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"fewer than nine fields", "JobNumber=7,PageNum=2,a,b,PaperWid=288,PaperHei=432,PictureVal=3,/s/j_"},
      {"first value 0", replace(kInfo, "JobNumber=7", "JobNumber=0")},
      {"first value not a number", replace(kInfo, "JobNumber=7", "JobNumber=7x")},
      {"first value past 32 bits", replace(kInfo, "JobNumber=7", "JobNumber=2147483648")},
      {"first value (the copies) above 999", replace(kInfo, "JobNumber=7", "CopyCount=1000")},
      {"first value (the copies) negative", replace(kInfo, "JobNumber=7", "CopyCount=-3")},
      {"field shorter than its label", replace(kInfo, "JobNumber=7", "Job=7")},
      {"field only its label", replace(kInfo, "PageNum=2", "PageNum=")},
      {"page count 0", replace(kInfo, "PageNum=2", "PageNum=0")},
      {"page count negative", replace(kInfo, "PageNum=2", "PageNum=-1")},
      {"width not a number", replace(kInfo, "PaperWid=288", "PaperWid=1e3")},
      {"width infinite", replace(kInfo, "PaperWid=288", "PaperWid=inf")},
      {"height too large", replace(kInfo, "PaperHei=432", "PaperHei=999999999999")},
      {"picture value hexadecimal", replace(kInfo, "PictureVal=3", "PictureVal=0x3")},
      {"picture value past 32 bits", replace(kInfo, "PictureV2=4", "PictureV2=4294967296")},
      {"resolution a decimal", replace(kInfo, "ResolutionVal=600", "ResolutionVal=600.5")},
      {"resolution with a blank", replace(kInfo, "ResolutionVal=600", "ResolutionVal= 600")},
      {"no slash", replace(kInfo, "/spool/job_", "spool")},
      {"parent folder in the base path", replace(kInfo, "/spool/job_", "/spool/../etc/job_")},
      {"over 1023 characters", kInfo + std::string(1024 - kInfo.size(), 'x')},
      {"base path over 511", replace(kInfo, "/spool/job_", "/" + std::string(511, 'p'))},
  };
  for (const auto& [name, text] : cases) {
    SDKParam p = Fresh();
    EXPECT_EQ(Get_SDKParam_FromPrnFileInfo(text.c_str(), &p), 1) << name;
  }
  SDKParam p = Fresh();
  std::string longest = kInfo;
  // The padding goes into the third field, whose content is free, so the base path stays short and
  // only the total length is at its limit.
  longest.insert(longest.find(",a,") + 1, std::string(1023 - kInfo.size(), 'a'));
  ASSERT_EQ(longest.size(), 1023u);
  EXPECT_EQ(Get_SDKParam_FromPrnFileInfo(longest.c_str(), &p), 0) << "1023 characters are allowed";
  EXPECT_EQ(Get_SDKParam_FromPrnFileInfo(nullptr, &p), 1);
}

// An absent margin and an empty one differ: null gives the default 17, while "" is refused. Both
// ends of the range, 0 and 1000, are accepted.
TEST(NvsdMargin, DecimalFromZeroTo1000OrAbsent) {
  const std::vector<std::pair<const char*, int>> good = {{nullptr, 17}, {"0", 0}, {"25", 25}, {"1000", 1000}};
  for (const auto& [text, value] : good) {
    SDKParam p = Fresh();
    ASSERT_EQ(Get_SDKParam_FromMargin(text, &p), 0) << (text ? text : "absent");
    // One text sets every element of aiMargin to the same value.
    for (int m : p.aiMargin) EXPECT_EQ(m, value);
  }
  for (const char* bad : {"-1", "1001", "", "12a", "+5", " 5", "1e2", "99999999999"}) {
    SDKParam p = Fresh();
    EXPECT_EQ(Get_SDKParam_FromMargin(bad, &p), 1) << bad;
  }
}

TEST(NvsdOptions, MappingIntoThePrintParameters) {
  // The eight numbers of a row fill these members in declared order. All are int, so two swapped
  // values would still compile.
  struct Case {
    const char* options;
    int layout, bleed, sizeA, sizeB, quality, conv, paperFirst, paperSecond;
  };
  // Sizes before the options: A 1524, B 1016; margins 17, 17, 17, 17.
  const std::vector<Case> cases = {
      {"PageSize=4x6.FullBleedRet NVSPaperType=3-5 NVSQuality=HighQuality NVSResConvert=NN", 1, 2, 1490, 982, 2,
       2, 3, 5},
      {"PageSize=4x6.FullBleedAE", 1, 1, 1524, 1016, 1, 1, 2, 1},
      {"PageSize=4x6.FullBleedAE.FullBleedRet", 1, 2, 1490, 982, 1, 1, 2, 1},
      {"PageSize=4x6", 2, 1, 1524, 1016, 1, 1, 2, 1},
      {"", 2, 1, 1524, 1016, 1, 1, 2, 1},
      {"media=4x6.FullBleedRet", 1, 2, 1490, 982, 1, 1, 2, 1},
      {"PageSize=4x6 media=4x6.FullBleedRet", 2, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSCustomFlag=YES PageSize=4x6.FullBleedRet", 1, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSCustomFlag=YES NVSCSBorder=AutoExpand", 2, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSCustomFlag=YES NVSCSBorder=autoexpand", 1, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSCustomFlag=yes PageSize=4x6.FullBleedRet", 1, 2, 1490, 982, 1, 1, 2, 1},
      {"media=Custom.100x150mm PageSize=4x6.FullBleedRet", 1, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSQuality=NormalQuality NVSResConvert=BiSpline", 2, 1, 1524, 1016, 1, 1, 2, 1},
      {"NVSQuality=xNormalQualityx NVSResConvert=Bi", 2, 1, 1524, 1016, 1, 2, 2, 1},
      {"NVSPaperType=12-0", 2, 1, 1524, 1016, 1, 1, 12, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    SDKParam p = Fresh();
    p.iSizeA = 1524;
    p.iSizeB = 1016;
    // Margins are read before the options, because the options call subtracts them from the sizes
    // set just above.
    ASSERT_EQ(Get_SDKParam_FromMargin(nullptr, &p), 0);
    ASSERT_EQ(Get_SDKParam_FromCupsOption(c.options, &p), 0);
    EXPECT_EQ(p.iLayoutMode, c.layout);
    EXPECT_EQ(p.iBleedMode, c.bleed);
    EXPECT_EQ(p.iSizeA, c.sizeA);
    EXPECT_EQ(p.iSizeB, c.sizeB);
    EXPECT_EQ(p.iQuality, c.quality);
    EXPECT_EQ(p.iResConvert, c.conv);
    EXPECT_EQ(p.iPaperTypeFirst, c.paperFirst);
    EXPECT_EQ(p.iPaperTypeSecond, c.paperSecond);
  }
}

// A paper type needs a number on both sides of a single dash, and each must fit an int.
TEST(NvsdOptions, RefusedOptions) {
  const std::vector<std::string> cases = {
      "NVSPaperType=35",
      "NVSPaperType=3-",
      "NVSPaperType=-5",
      "NVSPaperType=a-5",
      "NVSPaperType=3-5-1",
      "NVSPaperType=3-99999999999",
      "NVSPaperType=" + std::string(16, '1') + "-" + std::string(15, '2'),  // 32 characters
  };
  for (const auto& o : cases) {
    SDKParam p = Fresh();
    p.iSizeA = 1524;
    p.iSizeB = 1016;
    EXPECT_EQ(Get_SDKParam_FromCupsOption(o.c_str(), &p), 1) << o;
  }
  // Margins that leave no paper.
  SDKParam p = Fresh();
  p.iSizeA = 1524;
  p.iSizeB = 1016;
  // 508 is a valid margin by itself, so this call succeeds. The refusal comes later, when the
  // options subtract it twice from iSizeB: 1016 - 508 - 508 = 0, although iSizeA would keep 508.
  ASSERT_EQ(Get_SDKParam_FromMargin("508", &p), 0);
  EXPECT_EQ(Get_SDKParam_FromCupsOption("PageSize=4x6.FullBleedRet", &p), 1);
  // A null option string is refused, unlike the empty one, which the mapping test accepts with
  // defaults.
  EXPECT_EQ(Get_SDKParam_FromCupsOption(nullptr, &p), 1);
  EXPECT_EQ(Get_SDKParam_FromCupsOption("", nullptr), 1);
}

// The key must be a whole parameter name after the question mark: myserial is passed over, and
// serial= in the path does not count. The value ends at the next ampersand and may have 1 to 64
// characters.
TEST(NvsdDeviceUri, TheSerialIsTheExactSerialValue) {
  struct Case {
    std::string uri;
    int result;
    std::string serial;
  };
  const std::string base = "QX770usb://QUORVEX/Stravelle%20QX770";
  const std::vector<Case> cases = {
      {base + "?serial=SN0002", 0, "SN0002"},
      {base + "?serial=SN00020", 0, "SN00020"},
      {base + "?a=1&serial=AB&b=2", 0, "AB"},
      {base + "?myserial=XX&serial=AB", 0, "AB"},
      {base + "?serial=" + std::string(64, 's'), 0, std::string(64, 's')},
      {base + "?serial=" + std::string(65, 's'), 1, ""},
      {base, 1, ""},
      {base + "?serial=", 1, ""},
      {"QX770usb://QUORVEX/serial=SN0002", 1, ""},
  };
  for (const auto& c : cases) {
    SDKParam p = Fresh();
    EXPECT_EQ(Get_SDKParam_FromDeviceURI(c.uri.c_str(), &p), c.result) << c.uri;
    // Checked for refused URIs too: a serial of 65 characters must leave szSerial empty, not cut
    // to 64.
    EXPECT_EQ(std::string(p.szSerial), c.serial) << c.uri;
  }
}

}  // namespace
