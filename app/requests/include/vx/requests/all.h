// Every request record of the command layer, for the command table.
#pragma once

#include "vx/requests/face.h"
#include "vx/requests/image.h"
#include "vx/requests/lists.h"
#include "vx/requests/prompt.h"
#include "vx/requests/settings.h"
#include "vx/requests/speech.h"
#include "vx/requests/studio.h"
#include "vx/requests/training.h"
#include "vx/requests/video.h"
#include "vx/requests/voice_dataset.h"
