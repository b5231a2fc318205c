// Everything a user of the image-processing framework needs.
#pragma once

#include "cip_buffer.h"
#include "cip_container.h"
#include "cip_engine.h"
#include "cip_header.h"
#include "cip_manager.h"
#include "cip_managerimpl.h"
#include "cip_nqrle.h"
#include "cip_readwrite.h"
#include "cip_rotate90.h"
#include "cip_scale.h"
#include "cip_status.h"
#include "cip_storage.h"
#include "cip_workflow.h"
