// Entry point, usage text and module initialisation order.
#pragma once

void usage();
// (Re)initialises every module from the configuration store, in a fixed
// order; search calls it again after taking settings from a file header.
void ConfigUpdate();
