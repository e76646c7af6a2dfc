#include "app/HeadlessMain.h"
// stub: to be written
int main() { return RunHeadless(); }
