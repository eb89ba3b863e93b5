// libkiv.so is built from the kiv_api archive; this file gives the target a source.
