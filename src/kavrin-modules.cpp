/*
 * Sets modules up from the configuration store and returns them to their starting state, each in
 * one fixed order of calls.
 */
#include "kavrin-modules.h"

#include "kavrin-config.h"
#include "kavrin-index.h"
#include "kavrin-output.h"
#include "kavrin-pipeline.h"
#include "kavrin-process.h"
#include "kavrin-progress.h"
#include "kavrin-sigsettings.h"
#include "kavrin-sigwriter.h"
#include "kavrin-stats.h"
#include "kavrin-stem.h"
#include "kavrin-stop.h"

void ConfigUpdate() {
    Process_InitCfg();
    Stem_InitCfg();
    Stop_InitCfg();
    Signature_InitCfg();
    Progress_InitCfg();
    Index_InitCfg();
}

// The pipeline goes first, so that its threads are joined before the state of other modules is
// released.
void ResetModules() {
    Pipeline_Reset();
    Index_Reset();
    Signature_Reset();
    Output_Reset();
    Stats_Reset();
    Stop_Reset();
    Progress_Reset();
    ConfigReset();
}
