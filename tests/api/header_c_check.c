/* The host header as a C host sees it: compiled as C99, with the layout checks it carries,
 * and reporting the sizes and offsets the C compiler gives the records, for comparison with C++. */
#include "tarncloud.h"

#include <stddef.h>

size_t tarn_c_record_layout(int which) {
    switch (which) {
        case 0: return sizeof(CanFrame);
        case 1: return sizeof(CanFdFrame);
        case 2: return sizeof(CanReceiveRecord);
        case 3: return sizeof(CanFdReceiveRecord);
        case 4: return sizeof(CanTransmitRecord);
        case 5: return sizeof(CanFdTransmitRecord);
        case 6: return sizeof(ChannelErrorInfo);
        case 7: return sizeof(DataObject);
        case 8: return sizeof(DeviceInfo);
        case 9: return sizeof(GpsRecord);
        case 10: return sizeof(DeviceEntry);
        case 11: return sizeof(UserData);
        case 12: return offsetof(DataObject, u.frame.frame);
        case 13: return offsetof(DeviceInfo, hardware_type);
        case 14: return offsetof(UserData, devices);
        default: return 0;
    }
}
