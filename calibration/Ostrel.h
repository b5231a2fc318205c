// libOstrel: gamma calibration of the QX770's four inks.
//
// From Lab patches measured on test prints the library computes the points of
// a gamma correction, turns them into four gamma tables, and judges whether a
// printer's gamma still lies within limits. These three functions are the
// library's whole boundary; every other symbol stays inside it.
//
// Inks are always in the order c, m, y, k. Every function returns 0 on
// success and a negative code otherwise (see OstrelResult); no exception
// leaves the library. Each call reads the settings file Ostrel.ini from the
// installation folder anew and keeps nothing between calls.
#ifndef OSTREL_H
#define OSTREL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTREL_MAX_POINTS 256
#define OSTREL_TABLE_SIZE 4081

#if defined(OSTREL_BUILDING_LIBRARY)
#define OSTREL_EXPORT __attribute__((visibility("default")))
#else
#define OSTREL_EXPORT
#endif

// Result codes of the three functions.
enum OstrelResult {
  OSTREL_OK = 0,
  OSTREL_ROW_COUNT = -1,       // wrong number of rows, or no spline/fit can be made
  OSTREL_OPEN = -2,            // path missing, or a file cannot be opened
  OSTREL_FORMAT = -3,          // wrong number of fields, or an empty field
  OSTREL_PATCH = -4,           // patch value over 4080, or unusable paper-white/full-ink patch
  OSTREL_NULL_RECORD = -5,     // a record pointer is null
  OSTREL_NO_MEMORY = -6,       // no memory for the working table
  OSTREL_NO_TARGET = -7,       // a measured patch has no target patch
  OSTREL_SETTINGS = -20,       // Ostrel.ini unreadable, or a value missing or 0
  OSTREL_CLAMPED = -21         // gamma table delivered, some values were clamped
};

// Points of one ink, on the 0..65535 scale.
typedef struct GammaInkPoints {
  int32_t input[OSTREL_MAX_POINTS];   // point levels, strictly increasing
  int32_t output[OSTREL_MAX_POINTS];  // corrected level of each point
} GammaInkPoints;

typedef struct GammaIntermediateData {
  int32_t count;          // points per ink, 2..256 for a usable record
  GammaInkPoints ink[4];  // c, m, y, k
} GammaIntermediateData;

typedef struct GammaTable {
  uint16_t table[4][OSTREL_TABLE_SIZE];  // c, m, y, k; entry i = output for input level i (0..4080)
} GammaTable;

typedef struct CheckGammaResult {
  uint16_t judge;    // 1 when every ink of every averaged row is within its limit
  uint16_t worstR;   // patch values of the patch with the largest dL
  uint16_t worstG;
  uint16_t worstB;
  double maxDL;      // the largest dL (measured minus target)
  uint16_t worstOk;  // 1 when that patch is within its limit
} CheckGammaResult;

OSTREL_EXPORT int NAVESK_MakeGammaIntermediateData(int32_t targetCount, int32_t measuredCount,
                                                   const char* targetPath, const char* measuredPath,
                                                   GammaIntermediateData* out);

OSTREL_EXPORT int NAVESK_MakeGammaTable(const GammaIntermediateData* in, GammaTable* out);

OSTREL_EXPORT int NAVESK_CheckGamma(int32_t targetCount, int32_t measuredCount, const char* targetPath,
                                    const char* measuredPath, const char* decisionPath,
                                    int32_t reportSwitch, const char* reportPath,
                                    CheckGammaResult* result);

#ifdef __cplusplus
}
#endif

#endif  // OSTREL_H
