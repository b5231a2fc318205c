#include "SdkImagePJLIf.h"

#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "DataPackIF.h"
#include "MacAPIfunc.h"
#include "nsdk_log.h"

namespace {

constexpr char kUel[] = "%-12345X";
constexpr char kPlaceholder = '\x01';  // stands for ESC until the text is complete

// Text that would change the meaning of a quoted PJL value is dropped.
std::string QuotedSafe(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7F) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string SystemHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  name[sizeof name - 1] = '\0';
  return name;
}

void PutBe16(std::vector<unsigned char>& b, std::uint16_t v) {
  b.push_back(static_cast<unsigned char>(v >> 8));
  b.push_back(static_cast<unsigned char>(v));
}
void PutBe32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

SdkImagePJLIf::SdkImagePJLIf() : SdkImagePJLIf(SystemHostName()) {}

SdkImagePJLIf::SdkImagePJLIf(const std::string& hostName) : m_hostName(QuotedSafe(hostName)) {
  if (m_hostName.size() != hostName.size())
    NSDK_LOGF(warning, "host name \"%s\" used without its quotes, backslashes and control characters",
              m_hostName.c_str());
}

std::uint32_t SdkImagePJLIf::Store(CDataPack* pack, const void* bytes, std::uint32_t size) {
  if (!pack || !pack->Alloc(size) || !pack->Copy(bytes, size)) return 1;
  return 0;
}

std::uint32_t SdkImagePJLIf::MakeSetupCmd(const ParamData* param, CDataPack* pack) {
  if (!param) return 1;
  const std::time_t now = m_clock ? m_clock() : std::time(nullptr);
  struct tm t {};
  localtime_s(&t, &now);
  char jobName[sizeof param->jobName + 1] = {};
  std::memcpy(jobName, param->jobName, sizeof param->jobName);
  const std::string name = jobName;

  std::string text;
  text += kPlaceholder;
  text += kUel;
  auto line = [&text](const std::string& l) { text += l + "\r\n"; };
  line("@PJL JOB NAME = \"" + name + "\"");
  line("@PJL SET JOBNAME = \"" + name + "\"");
  line(nsdk::log::Format("@PJL SET DATE = \"%4d/%.2d/%.2d\"", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday));
  line(nsdk::log::Format("@PJL SET TIME = \"%.2d:%.2d:%.2d\"", t.tm_hour, t.tm_min, t.tm_sec));
  line("@PJL SET JOBOFFSET = OFF");
  line("@PJL SET COPIES = 1");
  line("@PJL SET QTY = 1");
  line("@PJL SET FRONTCOVERPRINT = OFF");
  line("@PJL SET BACKCOVERPRINT = OFF");
  line("@PJL SET SLIPSHEETPRINT = OFF");
  line("@PJL SET IMAGEDIRECTION = NORMAL");
  line("@PJL SET HOSTCHARSET = \"shift_jis\"");
  line("@PJL SET DISPCHARSET = \"shift_jis\"");
  line("@PJL SET HOSTPRINTERNAME = \"NAVESK\"");
  line("@PJL SET MEMORYSIZE = 0");
  line("@PJL SET DUPLEX = OFF");
  line("@PJL SET AUTOTRAYCHANGE = ON");
  line("@PJL SET TABPOSITION = OFF");
  line("@PJL SET TABSTOCKSHIFTPRINT = OFF");
  line("@PJL SET USERID = \"?\"");
  line("@PJL COMMENT OTHER = \"3f5e2c7a9b4d6e\"");
  line("@PJL SET PRINTINFO = \"DUPLEX_NUP=00000000/SCALING=3/OTHER=00000000\"");
  line("@PJL SET HOSTNAME = \"" + m_hostName + "\"");
  line("@PJL SET HOSTLOGINNAME = \"User\"");
  line("@PJL SET HOSTPORTNAME = \"USB001\"");
  line("@PJL SET TRACKID = \"Qm4TzR2pLw8XcVn\"");
  line("@PJL SET PAPERFEEDADJUST = ON");
  line("@PJL SET PAPERERRORCHECK = OFF");
  line("@PJL SET TRAY = ALL");
  line("@PJL SET MEDIATYPE = GLOSSY");
  line("@PJL SET WHITEPAPERSUPPRESS = ON");
  line("@PJL SET DRAWLINEBOLD = OFF");
  line("@PJL SET SMOOTHING = OFF");
  line("@PJL SET ECONOMODE = OFF");
  line("@PJL SET DATAMODE = COLOR");
  line("@PJL SET PLANESELECTK = ON");
  line("@PJL SET PLANESELECTC = ON");
  line("@PJL SET PLANESELECTM = ON");
  line("@PJL SET PLANESELECTY = ON");
  line("@PJL SET FIRSTPAGEORDER = ON");
  line("@PJL SET MIXEDDIRROTATION = LEFT");
  line("@PJL ENTER LANGUAGE = RPCR");
  text[0] = '\x1B';
  return Store(pack, text.data(), static_cast<std::uint32_t>(text.size()));
}

std::uint32_t SdkImagePJLIf::MakeJobStartCmd(CDataPack* pack) {
  static const unsigned char kCmd[14] = {0x20, 0x80, 0x01, 0x00, 0x04, 0x03, 0x02,
                                         0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  return Store(pack, kCmd, sizeof kCmd);
}

std::uint32_t SdkImagePJLIf::MakePageStartCmd(double, const ParamData* param, CDataPack* pack) {
  if (!param) return 1;
  std::uint8_t resolutionCode = 0;
  switch (param->resolutionX) {
    case 300: resolutionCode = 1; break;
    case 600: resolutionCode = 2; break;
    case 1200: resolutionCode = 4; break;
    default: NSDK_LOGF(error, "unexpected resolution %u", param->resolutionX); break;
  }
  const std::uint32_t dotH = param->printWidth;
  const std::uint32_t dotV = static_cast<std::uint32_t>(static_cast<double>(param->resolutionY) * 1000.0 / 25.4);
  const std::uint32_t width = 2 * param->kerare + 2100;
  const std::uint32_t height = m_shortPage ? 25000 : 660000;

  std::vector<unsigned char> c;
  c.reserve(57);
  c.push_back(0x22);
  for (int i = 0; i < 4; ++i) PutBe16(c, 1);
  c.push_back(0x9F);
  c.push_back(0);
  c.push_back(1);
  PutBe16(c, 0);  // RPCS_PAPER_NORMAL
  c.push_back(0);
  PutBe16(c, static_cast<std::uint16_t>(param->resolutionX));
  PutBe16(c, static_cast<std::uint16_t>(param->resolutionY));
  PutBe32(c, dotH);
  PutBe32(c, dotV);
  c.push_back(0x85);
  c.push_back(0);
  PutBe16(c, 26);
  c.push_back('w');
  PutBe32(c, width);
  c.push_back('h');
  PutBe32(c, height);
  c.push_back('m');
  c.push_back(resolutionCode);
  c.push_back('p');
  c.push_back(static_cast<unsigned char>(param->qualityMode));
  c.push_back('i');
  c.push_back(static_cast<unsigned char>(param->pageOptionI));
  c.push_back('c');
  PutBe32(c, 2);
  c.push_back('d');
  PutBe32(c, 4);

  NSDK_LOG(info, "_cmd.Paper = RPCS_PAPER_NORMAL");
  NSDK_LOGF(info, "_cmd.Dot_H = %u", dotH);
  NSDK_LOGF(info, "_cmd.Dot_V = %u", dotV);
  NSDK_LOGF(info, "_cmd.opt.width = %u", width);
  NSDK_LOGF(info, "_cmd.opt.height = %u", height);
  return Store(pack, c.data(), static_cast<std::uint32_t>(c.size()));
}

std::uint32_t SdkImagePJLIf::MakePageEndCmd(CDataPack* pack) {
  static const unsigned char kCmd[8] = {0x23, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x01};
  return Store(pack, kCmd, sizeof kCmd);
}

std::uint32_t SdkImagePJLIf::MakeJobEndCmd(CDataPack* pack) {
  static const unsigned char kCmd[1] = {0x04};
  return Store(pack, kCmd, sizeof kCmd);
}

std::uint32_t SdkImagePJLIf::MakeTerminateCmd(CDataPack* pack) {
  std::string text;
  text += '\x1B';
  text += kUel;
  text += "@PJL EOJ\r\n";
  return Store(pack, text.data(), static_cast<std::uint32_t>(text.size()));
}
