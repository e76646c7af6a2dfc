// Compiled on its own by the layer tests: includes the one header PROBE_HEADER names.
#include PROBE_HEADER
