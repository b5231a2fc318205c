/*
 * Builds the surroundings the worker tests run in: a temporary install tree, generated bands with
 * a synthetic photo, and a rig that owns the shared ImageProcessInfo, the two workers and the band
 * semaphore. Bands go in through the rig's queue, the library-call worker puts records into the
 * forward queue, and these are either drained here or sent by the transfer worker and decoded from
 * the received frame. Setup has to come before StartThreads, because the semaphore and the port
 * are set there without a lock. The rig stops its threads before it frees what the queues still
 * hold. A separate reference halftone computes ink planes straight from the image library, with
 * its own state carried from band to band.
 */
#include "workers_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "SdkBandData.h"
#include "SdkImageUtil.h"
#include "nsdk_names.h"
#include "pipeline_fixture.h"
#include "standin_record.h"

namespace qx770::test {

namespace fs = std::filesystem;

void InstallLibraries(const TempRoot& root) {
  const fs::path built = fs::path(QX770_BUILD_DIR) / "lib";
  const fs::path inst = root.InstallDir();
  // The third target is joined as a string because its second part starts with a slash: the path
  // operator would drop the temporary root and point at the real system directory.
  const struct {
    const char* from;
    fs::path to;
  } copies[] = {
      {"libTurquil.so", inst / "lib" / "libTurquil.dylib"},
      {"libSelvane.so", inst / "lib" / "libSelvane.dylib"},
      {"libSelvane.so", fs::path(root.root() + "/Library/Printers/Quorvex/QX770/Libraries/libSelvane.dylib")},
      {"libMerrow.so", inst / "Libraries" / "libMerrow.dylib"},
  };
  // copy_file creates no directories, so the parents are made first. Overwriting lets the same
  // root be laid out again.
  for (const auto& c : copies) {
    fs::create_directories(c.to.parent_path());
    fs::copy_file(built / c.from, c.to, fs::copy_options::overwrite_existing);
  }
}

void LayOutForWorkers(const TempRoot& root) {
  // Has to come first: it creates the install directory, into which the two ini files are then
  // copied without creating anything.
  InstallLibraries(root);
  const fs::path resources = fs::path(QX770_SOURCE_DIR) / "resources" / "install";
  for (const char* file : {"QX770.INI", "PaperDefine.ini"})
    fs::copy_file(resources / file, fs::path(root.InstallDir()) / file, fs::copy_options::overwrite_existing);
}

// The environment belongs to the whole process, so a switch set by one test would otherwise still
// act in the next one.
void ClearStandInSwitches() {
  for (const char* key : {"QX770_TURQUIL_HOLD", "QX770_TURQUIL_SUSPEND", "QX770_TURQUIL_FAIL",
                          "QX770_TURQUIL_RECORD_BANDS", "QX770_SELVANE_FAIL", "QX770_SELVANE_RECORD_BANDS",
                          "QX770_SELVANE_DENSITY"})
    ::unsetenv(key);
}

std::vector<std::vector<std::string>> StandInCalls(const std::string& name) {
  return qx770::standin::ReadCalls(name);
}

// Depends on nothing but the coordinates, so any band of the picture can be made on its own and
// still fits its neighbours. Pixel (0, 0): the horizon is 0.9, so it is sky with 120, 180, 235;
// the grain there is -8, which gives 112, 172, 227.
std::array<std::uint8_t, 3> PhotoPixel(std::uint32_t x, std::uint32_t y) {
  // Sky over a darker field with a bright sun, some grain.
  const double fx = x / 700.0, fy = y / 500.0;
  double r, g, b;
  const double horizon = 0.9 + 0.15 * std::sin(fx * 3.1);
  if (fy < horizon) {
    r = 120 + 60 * fy + 25 * std::sin(fx * 2.3);
    g = 160 + 40 * fy + 20 * std::cos(fx * 1.7);
    b = 235 - 30 * fy;
  } else {
    r = 70 + 40 * std::sin(fx * 5.0 + fy * 3.0);
    g = 110 + 50 * std::cos(fx * 4.0 - fy * 2.0);
    b = 40 + 20 * std::sin(fy * 6.0);
  }
  const double dx = fx - 0.7, dy = fy - 0.35;
  // The sun's centre is x 490, y 175. The different scales of x and y make it an ellipse reaching
  // 70 pixels sideways and 50 up and down.
  if (dx * dx + dy * dy < 0.01) r = g = b = 255;
  // The unsigned products wrap, which is well defined and gives the same grain on each run. Four
  // bits of the hash, less 8, give -8 to 7.
  const std::uint32_t h = (x * 2654435761u) ^ (y * 2246822519u);
  const int grain = static_cast<int>((h >> 27) & 15) - 8;
  // Clamped before the narrowing cast: 255 with a grain of 7 would otherwise wrap round to 6.
  auto px = [grain](double v) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255)); };
  return {px(r), px(g), px(b)};
}

std::vector<std::uint8_t> PhotoRgb(std::uint32_t width, std::uint32_t firstLine, std::uint32_t lines) {
  std::vector<std::uint8_t> rgb(std::size_t(width) * lines * 3);
  for (std::uint32_t y = 0; y < lines; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto p = PhotoPixel(x, firstLine + y);
      std::memcpy(&rgb[(std::size_t(y) * width + x) * 3], p.data(), 3);
    }
  return rgb;
}

std::array<std::vector<std::uint16_t>, 3> PhotoGray(std::uint32_t width, std::uint32_t firstLine,
                                                    std::uint32_t lines) {
  std::array<std::vector<std::uint16_t>, 3> gray;
  for (auto& plane : gray) plane.resize(std::size_t(width) * lines);
  for (std::uint32_t y = 0; y < lines; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto p = PhotoPixel(x, firstLine + y);
      // Scales 8 bits to a 12-bit range: 255 becomes 4080.
      for (int c = 0; c < 3; ++c) gray[c][std::size_t(y) * width + x] = static_cast<std::uint16_t>(16 * p[c]);
    }
  return gray;
}

ReferenceHalftone::ReferenceHalftone(std::uint32_t colorType, std::uint32_t htType) {
  ctx_ = IMGP_ImageProcessing_Initialize();
  if (!ctx_) return;
  T_IMAGE_PROCESSING_INFO info{};
  info.version = IMGP_PARAM_VERSION;
  info.colorType = colorType;
  info.htType = htType;
  if (IMGP_ImageProcessing_SetParam(ctx_, &info) != 0) {
    // The context is ended here and the pointer cleared, so the destructor does not pass on a
    // context that has already ended.
    IMGP_ImageProcessing_Terminate(ctx_);
    ctx_ = nullptr;
  }
}

ReferenceHalftone::~ReferenceHalftone() { IMGP_ImageProcessing_Terminate(ctx_); }

InkPlanes ReferenceHalftone::Band(const std::array<std::vector<std::uint16_t>, 3>& gray, std::uint32_t width,
                                  std::uint32_t lines, bool fresh) {
  InkPlanes out;  // K, C, M, Y
  for (auto& p : out) p.assign(IMGP_OutputBytes(width, lines), 0);
  if (fresh || state_.size() != IMGP_StateBytes(width) / 4) {
    state_.assign(IMGP_StateBytes(width) / 4, 0);
    line_ = 0;
  }
  T_IMAGE_PROCESSING_DATA d{};
  d.red = gray[0].data();
  d.green = gray[1].data();
  d.blue = gray[2].data();
  // Bytes of one plane, not of all three: each sample takes two.
  d.inputSize = width * lines * 2;
  d.lines = lines;
  d.width = width;
  d.continuation = fresh ? 0 : 1;
  d.state = state_.data();
  d.stateSize = static_cast<std::uint32_t>(state_.size() * 4);
  d.outK = out[0].data();
  d.outC = out[1].data();
  d.outM = out[2].data();
  d.outY = out[3].data();
  d.outputSize = static_cast<std::uint32_t>(out[0].size());
  // Read before the count moves on, since the library is given the line this band starts at.
  d.firstLine = line_;
  line_ += lines;
  EXPECT_EQ(IMGP_ImageProcessing(ctx_, &d), 0);
  return out;
}

BandInfo* NewBand(const BandSpec& spec) {
  return NewBandFrom(spec, spec.lines ? PhotoGray(spec.width, spec.firstLine, spec.lines)
                                      : std::array<std::vector<std::uint16_t>, 3>{});
}

// The caller owns the band until it is queued or freed with BandFree. calloc leaves each field not
// set below at zero, so a band without lines has null planes. The planes must hold width times
// lines samples each; nothing here checks it.
BandInfo* NewBandFrom(const BandSpec& spec, const std::array<std::vector<std::uint16_t>, 3>& gray) {
  auto* b = static_cast<BandInfo*>(std::calloc(1, sizeof(BandInfo)));
  b->hPrinter = kHandle;
  b->orderId = kOrder;
  b->printID = spec.printID;
  b->bandNo = spec.bandNo;
  b->cutState = spec.cutState;
  b->cutPos1 = spec.cutPos1;
  b->cutPos2 = spec.cutPos2;
  b->isLast = spec.isLast;
  b->lineCount = spec.lines;
  b->printLength = spec.printLength;
  b->innerBand.paperSize = spec.width;
  b->innerBand.convImageSize.x = spec.width;
  b->innerBand.koma = spec.koma;
  b->innerBand.printNum = 1;
  b->innerBand.printNumPrint = spec.printID;
  b->innerBand.forcePrint = 0;
  // A prevPrintID of 0 stands for no print before this one, and the three previous fields stay
  // zero.
  if (spec.prevPrintID != 0) {
    b->innerBand.prevHPrinter = kHandle;
    b->innerBand.prevOrderId = kOrder;
    b->innerBand.prevPrintID = spec.prevPrintID;
  }
  if (spec.lines != 0) {
    for (int c = 0; c < 3; ++c) {
      b->grayPlane[c] = static_cast<std::uint16_t*>(std::malloc(gray[c].size() * 2));
      std::memcpy(b->grayPlane[c], gray[c].data(), gray[c].size() * 2);
    }
  }
  return b;
}

// A failed ASSERT leaves only this function, so a caller that must not go on has to check
// HasFatalFailure itself.
void Halftone(SdkImageIMGPIf& imgp, BandInfo* band) {
  T_IMAGE_PROCESSING_DATA d;
  ASSERT_EQ(imgp.MakeIMGPDatBase(band, &d), 0u);
  ASSERT_EQ(imgp.ImageProcessing(&d), 0u);
}

PaperDefineParam DiffusionPaper() {
  PaperDefineParam p;
  p.cmmType = 0;
  p.cmmTypeNormal = 0;
  p.cmmTypeBandingCtrl = 200;
  p.htTypeNormal = 0;
  p.htTypeNormalSmall = 2;
  p.htTypeBandingCtrl = 101;
  p.htSizeMode = 1;
  p.gammaType = 1;
  p.paperType = 1;
  return p;
}

CPrintInfo PrintOf(std::uint32_t printID, std::uint32_t imageQuality) {
  CPrintInfo p = FourR(printID);
  p.imageQuality = imageQuality;
  p.printColorSpace = 1;
  return p;
}

ParamData JobParam(std::uint32_t width, std::uint32_t imageQuality, std::uint32_t htType,
                   std::uint32_t bandingControlHQ) {
  ParamData p{};
  const std::uint8_t planes[4] = {0, 1, 2, 3};
  const std::uint8_t mech[8] = {0, 0, 1, 1, 2, 2, 3, 3};
  std::memcpy(p.planeTable, planes, 4);
  p.mechPlaneCount = 8;
  p.mechSpecA = 150;
  p.mechSpecB = 192;
  std::memcpy(p.mechPlaneTable, mech, 8);
  p.imageWidth = width;
  p.printWidth = width;
  p.resolutionX = 1200;
  p.resolutionY = 1200;
  p.qualityMode = imageQuality == 2 ? 4 : 2;
  p.kerare = 17;
  std::strcpy(p.jobName, "NAVESK");
  p.imageQuality = imageQuality;
  p.htType = htType;
  p.bandingControlHQ = bandingControlHQ;
  return p;
}

// info points at members of this rig, so the rig must stay at one address and outlive its threads.
// The workers are initialized last, once info is filled in.
PipelineRig::PipelineRig(std::uint32_t printerNo_) : printerNo(printerNo_), api(printerNo_, nullptr) {
  info.printerNo = printerNo;
  info.jobImageProcAPI = &api;
  const std::string n = std::to_string(printerNo);
  info.bandInfoQueue.setName("BandInfo_" + n);
  info.bandTempQueue.setName("BandTemp_" + n);
  info.bandForwardQueue.setName("BandForward_" + n);
  info.prmIf = &prm;
  info.pjlIf = &pjl;
  info.imgpIf = &imgp;
  info.commonUtility = &ini;
  const std::string folder = nsdk::names::InstallDir();
  std::snprintf(info.installFolder, sizeof info.installFolder, "%s", folder.c_str());
  std::snprintf(info.semaphoreName, sizeof info.semaphoreName, "BAND_SEMAPHORE%02u", printerNo);
  lib.Initialize(&info);
  xfer.Initialize(&info);
  EXPECT_EQ(prm.SetHndl(printerNo, &lib), 0u);
}

PipelineRig::~PipelineRig() {
  // The queues are emptied from this thread, so no worker may still be taking records or using
  // one.
  StopThreads();
  while (!info.bandInfoQueue.empty()) lib.BandFree(info.bandInfoQueue.dequeue());
  while (!info.bandTempQueue.empty()) lib.BandFree(info.bandTempQueue.dequeue());
  while (!info.bandForwardQueue.empty()) SdkImageTransfer::SendBandFree(info.bandForwardQueue.dequeue());
  g_ProcMap.SetOwner(printerNo, nullptr);
  if (sem_ != SEM_FAILED) {
    sem_close(sem_);
    sem_unlink(nsdk::names::BandSemaphoreName(printerNo).c_str());
  }
}

void PipelineRig::Setup(std::uint16_t usbPort, unsigned int units, std::uint32_t cancelWaitScanCnt) {
  const std::string name = nsdk::names::BandSemaphoreName(printerNo);
  if (sem_ != SEM_FAILED) sem_close(sem_);
  // O_EXCL refuses a name that exists, for instance one left by an aborted run, so it is removed
  // first. The result is ignored because usually there is nothing to remove.
  sem_unlink(name.c_str());
  sem_ = sem_open(name.c_str(), O_CREAT | O_EXCL, 0644, units);
  ASSERT_NE(sem_, SEM_FAILED);
  info.usbPort = usbPort;
  info.cancelWaitScanCnt = cancelWaitScanCnt;
}

::testing::AssertionResult PipelineRig::PrepareJob(std::uint32_t width) {
  // The first step that fails ends the preparation, and its message tells which one it was.
  param = JobParam(width);
  if (prm.Initialize(&param) != 0) return ::testing::AssertionFailure() << "print-resource library not set up";
  ParamData* p = &param;
  if (const auto rc = prm.SetPrintCond(&p); rc != 0)
    return ::testing::AssertionFailure() << "print condition refused: " << std::hex << rc;
  CPrintInfo print = PrintOf(1);
  PaperDefineParam paper = DiffusionPaper();
  if (imgp.Initialize(&info, &print, &paper) != 0) return ::testing::AssertionFailure() << "halftoning not set up";
  return ::testing::AssertionSuccess();
}

// Without the transfer worker the forward queue fills up undisturbed, for DrainForward to read.
// Starting again before StopThreads would assign to a joinable std::thread, which ends the
// program.
void PipelineRig::StartThreads(bool transfer) {
  libThread_ = std::thread([this] { lib.Start(); });
  if (transfer) xferThread_ = std::thread([this] { xfer.Start(); });
}

bool PipelineRig::StopThreads(int seconds) {
  // Makes a second call harmless: the destructor stops the threads again after a test has done so.
  if (!libThread_.joinable() && !xferThread_.joinable()) return true;
  // The flags are set before the notifications, so a worker that wakes up finds them.
  lib.m_isTerminate = true;
  xfer.m_isTerminate = true;
  info.trdAtoStatus.notify_all();
  info.trdSendStatus.notify_all();
  // std::thread has no bounded join: the threads tell when they are done.
  std::atomic<int> ended{0};
  std::thread watcher([&] {
    if (libThread_.joinable()) libThread_.join();
    if (xferThread_.joinable()) xferThread_.join();
    ended = 1;
  });
  const bool ok = WaitUntil([&] { return ended.load() == 1; }, seconds);
  EXPECT_TRUE(ok) << "the workers did not end";
  // The watcher uses a local variable of this function, so it must end before the return. A
  // timeout therefore only records a failure; the join still waits for the workers.
  watcher.join();
  return ok;
}

// The queue takes over the band; what no worker has taken is freed by the destructor.
void PipelineRig::Queue(BandInfo* band) {
  info.bandInfoQueue.enqueue(band);
  info.trdAtoStatus.notify_all();
}

// Gives -1 before Setup. On Linux a thread waiting for a unit shows as 0, not as a negative count.
int PipelineRig::SemCount() const {
  int v = -1;
  if (sem_ != SEM_FAILED) sem_getvalue(sem_, &v);
  return v;
}

void WorkersTest::SetUp() {
  ClearStandInSwitches();
  ClearJobApiCalls();
  root_ = std::make_unique<TempRoot>();
  LayOutForWorkers(*root_);
  rig_ = std::make_unique<PipelineRig>(1);
}

void WorkersTest::TearDown() {
  // The workers end here, before the environment is changed, as unsetenv must not run beside
  // threads that read it.
  rig_.reset();
  ClearStandInSwitches();
}

// The body carries the address of the band data, so it can be read only in the process that sent
// it. With destroy false the caller has to delete that object, and its unit stays taken until
// then. A body of the wrong size is reported and its pointer is not touched.
BandMessage TakeBandMessage(const Frame& f, bool destroy) {
  BandMessage m;
  m.code = f.header.cmd;
  m.body = f.body;
  if (f.body.size() != SdkImageUtil::kBandMessageSize) {
    ADD_FAILURE() << "band message of " << f.body.size() << " bytes";
    return m;
  }
  const unsigned char* b = f.body.data();
  auto u32 = [b](std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b + off, 4);
    return v;
  };
  m.hPrinter = u32(0);
  m.orderId = u32(4);
  m.printID = u32(8);
  SdkBandData* data = nullptr;
  std::memcpy(&data, b + 12, sizeof data);
  // The pointer fills bytes 12 to 19. The two-byte cut state then leaves the later fields
  // unaligned, so they are copied out rather than read through a cast.
  std::memcpy(&m.cutState, b + 20, 2);
  m.cutPos1 = static_cast<std::int32_t>(u32(22));
  m.cutPos2 = static_cast<std::int32_t>(u32(26));
  m.isLast = u32(30);
  m.printNum = u32(34);
  m.printNumPrint = u32(38);
  m.koma = u32(42);
  m.printLength = u32(46);
  m.forcePrint = u32(50);
  m.jobStart = u32(SdkImageUtil::kBandJobStartAt);
  if (data) {
    m.hasData = true;
    m.data.assign(data->GetData(), data->GetData() + data->GetDataLength());
    if (destroy) delete data;
  }
  return m;
}

// Empties the queue, so it is meant for a rig started without the transfer worker. The data is
// copied before its record is freed; pointers inside the copied band must not be followed
// afterwards.
std::vector<ForwardRecord> DrainForward(ImageProcessInfo& info) {
  std::vector<ForwardRecord> out;
  while (!info.bandForwardQueue.empty()) {
    SendBandBase* rec = info.bandForwardQueue.dequeue();
    ForwardRecord r;
    r.kind = rec->kind;
    r.band = rec->band;
    if (rec->dataSize) r.data.assign(rec->data, rec->data + rec->dataSize);
    out.push_back(std::move(r));
    SdkImageTransfer::SendBandFree(rec);
  }
  return out;
}

namespace {

// What a piece of printer data or a band descriptor is, from its content.
std::string DescribeParts(bool hasData, const Bytes& data, const std::string& id, std::uint16_t cutState,
                          std::uint32_t isLast) {
  // Data wins over a cut, and a cut over a last mark: band 4 with cut state 2 and the mark set
  // reads "cut 4/2".
  if (hasData) {
    Scan scan;
    if (ParseScan(data, &scan)) return "scan " + std::to_string(scan.band);
    static const std::string kJobStart = "\x1b%-12345X@PJL JOB";
    if (data.size() >= kJobStart.size() && std::equal(kJobStart.begin(), kJobStart.end(), data.begin()))
      return "start " + id;
    // Told by length alone, after scans and job starts have been ruled out.
    if (data.size() == 28) return "end 28";
    return "data " + std::to_string(data.size());
  }
  if (cutState != 0) return "cut " + id + "/" + std::to_string(cutState);
  if (isLast != 0) return "mark " + id;
  return "empty " + id;
}

}  // namespace

std::string Describe(const ForwardRecord& r) {
  return DescribeParts(!r.data.empty(), r.data, std::to_string(r.band.bandNo), r.band.cutState, r.band.isLast);
}

std::string Describe(const BandMessage& m) {
  // A band message names its print, not its band.
  return DescribeParts(m.hasData, m.data, "p" + std::to_string(m.printID), m.cutState, m.isLast);
}

// Keeps the order in which the calls were recorded and is empty when there were none, so tests can
// check counts and positions.
std::vector<JobApiCall> CallsOf(const std::string& op) {
  std::vector<JobApiCall> out;
  for (const auto& c : JobApiCalls())
    if (c.op == op) out.push_back(c);
  return out;
}

}  // namespace qx770::test
