#pragma once
// The processor cores this process may run on: those of its affinity mask (what a container or
// taskset gives it), at least 1. One file per platform.

unsigned ProcessorCount();
