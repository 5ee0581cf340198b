// Everything the platform layer declares, in one include.
#pragma once

#include <kvplatform/types.h>
#include <kvplatform/hresult.h>
#include <kvplatform/guid.h>
#include <kvplatform/interface.h>
#include <kvplatform/unknown.h>
#include <kvplatform/errorinfo.h>
#include <kvplatform/automation.h>
#include <kvplatform/dispatch.h>
#include <kvplatform/typelib.h>
#include <kvplatform/storage.h>
#include <kvplatform/propset.h>
#include <kvplatform/docfile_check.h>
#include <kvplatform/datetime.h>
#include <kvplatform/codepage.h>
#include <kvplatform/globalmem.h>
#include <kvplatform/registry.h>
#include <kvplatform/sync.h>
#include <kvplatform/module.h>
#include <kvplatform/activation.h>
#include <kvplatform/persist.h>
