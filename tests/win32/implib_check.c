/* Links against TarnCloud.lib the way a host built with the header does, so that the import
 * library's names match the calling convention. Prints the connected flag and the version. */
#include <stdio.h>

#include "tarncloud.h"

int main(void) {
    UserData* data = TCLOUD_GetUserData(0);
    printf("connected=%u version=%.15s devices=%u\n", TCLOUD_IsConnected(),
           data != NULL ? data->version : "", data != NULL ? data->device_count : 0U);
    return data != NULL && TCLOUD_IsConnected() == 0 ? 0 : 1;
}
