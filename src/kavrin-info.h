// info mode: describes the files of a configuration, so that a user can
// check them before trusting a run on them. For each of SIGNATURE-PATH,
// ISL-PATH, TERMSTATS-PATH and FORWARD-PATH that is set it prints, one
// "key: value" item per line on standard output, what the modes that read
// the file would find (header, record count, whether the size is whole, the
// files kept beside it), reading only what it prints. A file the modes
// would refuse is described as far as it can be and then refused with their
// message.
#pragma once

// Describes each file whose key is set (at least one must be); the
// refusals come only once everything is printed, so that a bad file does not
// hide what the others hold.
void RunInfo();
