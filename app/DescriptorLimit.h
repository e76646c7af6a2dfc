#pragma once
// The process's limit of open descriptors. A login shell or a desktop session starts programs
// with a soft limit of 1024, far below what a relay with thousands of clients needs, while the
// hard limit allows more.

// Raises the soft limit of open descriptors to the hard limit. When the system refuses, the
// limit stays as it was and the program carries on with it.
void RaiseDescriptorLimit() noexcept;
