// A loadable module that is no server: it exports none of the entry points.
extern "C" __attribute__((visibility("default"))) int kvtest_not_a_server() { return 0; }
