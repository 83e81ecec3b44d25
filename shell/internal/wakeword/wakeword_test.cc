#include "internal/wakeword/wakeword.h"
#include <gtest/gtest.h>
TEST(Ring, Placeholder) {}
