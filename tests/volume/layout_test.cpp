#include "sorter.h"
#include "support/support.h"

TEST_F(VolumeTest, Placeholder) { SUCCEED(); }
