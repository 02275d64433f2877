#pragma once
// The main routine of StockHubService, in steps a test can run on an application of its own.

#include "platform/service/TServiceApplication.h"

// Step 1: DelayInitialize from DelayInicialize of section "Tolvena" of "tolvena.ini" in the
// program folder (an integer, non-zero: on; missing or not a number: off).
void ReadDelayInicialize(svc::TServiceApplication& app);

// Step 2: the one-time initialization now, unless it is deferred to the service's start
// (DelayInitialize on and the command line carries neither "/install" nor "/uninstall").
void InitializeUnlessDelayed(svc::TServiceApplication& app);

// The whole routine: both steps, the log prefix, the module, the run. Returns the exit code.
int StockHubServiceMain(int argc, char** argv);
