#include "demo/zydemo.h"

int main(int argc, char** argv) { return zydemoMain(argc, argv); }
