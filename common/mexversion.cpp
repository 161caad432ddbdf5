/* mexversion.cpp - the version query every module file exports beside mexFunction. */
extern "C" const char *mexVersion(void) { return "MATLAB R14 native"; }
