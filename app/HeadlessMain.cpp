#include "app/HeadlessMain.h"
// stub: to be written
int RunHeadless() { return 0; }
