#include "app/DescriptorLimit.h"

// Windows limits sockets and handles by memory alone: nothing to raise.
void RaiseDescriptorLimit() noexcept {}
