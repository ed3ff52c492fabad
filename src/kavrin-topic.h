// The "topic" mode: topic files in, TREC run files out.
#pragma once

void RunTopic();
