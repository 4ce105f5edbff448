// Every request record of the command layer, for the command table.
#pragma once

#include "vx/app/requests/face.h"
#include "vx/app/requests/image.h"
#include "vx/app/requests/lists.h"
#include "vx/app/requests/prompt.h"
#include "vx/app/requests/settings.h"
#include "vx/app/requests/speech.h"
#include "vx/app/requests/studio.h"
#include "vx/app/requests/training.h"
#include "vx/app/requests/video.h"
#include "vx/app/requests/voice_dataset.h"
