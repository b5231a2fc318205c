// Precompiled for the tests and benchmarks built on the test support
// (cmake/Precompiled.cmake): the product's set and GoogleTest.
#include "product.h"

#include <gtest/gtest.h>
