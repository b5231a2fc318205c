// Rotation by quarter turns (clockwise for 90 degrees).
#pragma once

#include "cip_engine.h"

namespace cip {

// Turns images by quarter turns, with separate engines for whole samples of type T, for packed
// lines measured in bytes and for run lists. initiate() takes the header, both buffers and the
// angle, and execute() then delivers the result while members record how far it has come. A
// clockwise quarter turn starts its first output line with a pixel of the last source line, so
// input must be gathered before output can be completed.
class CIP_NQRLEBuffer;
class CIP_EdgeList;

template <class T>
class CIP_Rotate90_8xNEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override { return CIP_ProcessEngine::terminate(); }
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, long angle,
                        unsigned long block_lines);
  bool check_src_condition(const CIP_Header* h) const;
  // A half turn reverses the order of pixels in a line, but the samples inside each pixel have to
  // keep their order or the channels would be swapped.
  void line_reverse(const T* src, T* dst) const;

 private:
  bool fail(const char* why);
  // first_line is needed because a band's place in the output depends on its position in the
  // image. Clockwise, pixel (x, y) moves to (height - 1 - y, x): in an image 3 wide and 2 high,
  // (0, 1) lands at (0, 0) and (0, 0) at (1, 0).
  void rotate_band(const T* band, unsigned long first_line, unsigned long lines, T* out) const;
  long angle_ = 0;
  unsigned long width_ = 0, height_ = 0;
  std::uint16_t channels_ = 0;
  unsigned long block_lines_ = 0;
  bool executed_ = false;
};

class CIP_Rotate90_1Engine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, long angle,
                        unsigned long block_lines);
  bool check_src_condition(const CIP_Header* h) const;

 private:
  long angle_ = 0;
  unsigned long width_ = 0, height_ = 0, block_lines_ = 0, src_line_bytes_ = 0, out_line_bytes_ = 0;
  bool executed_ = false;
};

class CIP_Rotate90NQRLEEngine : public CIP_ProcessEngine {
 public:
  using CIP_ProcessEngine::CIP_ProcessEngine;
  bool terminate() override;
  bool execute() override;
  using CIP_ProcessEngine::initiate;
  virtual bool initiate(const CIP_Header* header, CIP_SrcBuffer* src, CIP_DstBuffer* dst, long angle);
  bool check_src_condition(const CIP_Header* h) const;
  // The three turns take no arguments and work on the members, so initiate() has to come first.
  bool rotate90();
  bool rotate180();
  bool rotate270();

 private:
  // Raw pointers with no automatic release, so their lifetime has to be handled explicitly.
  CIP_NQRLEBuffer* input_ = nullptr;
  CIP_EdgeList* edges_ = nullptr;
  // For 90 and 270 degrees output width and height are the source's height and width. They are 32
  // bits wide, like the run values.
  std::uint32_t out_width_ = 0, out_height_ = 0, next_line_ = 0;
  long angle_ = 0;
  bool rotated_ = false;
};

class CIP_Rotate90_8xN : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, long angle, unsigned long block_lines);
};

class CIP_Rotate90_1 : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  virtual CIP_Engine* engine(CIP_Engine* prev, long angle, unsigned long block_lines);
};

class CIP_Rotate90NQRLE : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  static CIP_Rotate90NQRLE* create(CIP_Manager& m) { return m.make<CIP_Rotate90NQRLE>(m); }
  virtual CIP_Engine* engine(CIP_Engine* prev, long angle);
};

class CIP_Rotate90 : public CIP_EngineCreator {
 public:
  using CIP_EngineCreator::CIP_EngineCreator;
  static CIP_Rotate90* create(CIP_Manager& m) { return m.make<CIP_Rotate90>(m); }
  // Unlike the sample and packed-line creators, this one takes no block_lines, so the caller does
  // not choose the block size.
  virtual CIP_Engine* engine(CIP_Engine* prev, long angle);
};

}  // namespace cip
