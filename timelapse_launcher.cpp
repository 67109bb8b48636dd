// The packaged program's entry.
#include "timelapse_app/app.h"

int main(int argc, char** argv) { return timelapse::app_main(argc, argv); }
