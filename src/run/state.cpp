// The process-wide variables that the subsystems share.
#include "sorter.h"

VolumeLayout volumeLayout;
char16_t volumePath[kVolumePathCapacity];
char16_t startDir[kHostPathCapacity];
char16_t shortStartDir[kHostPathCapacity];
uint8_t* savedBootSector;
bool bootSaved;
uint8_t* clusterBuffer;
DirNode* dirListHead;
DirNode* dirListTail;
