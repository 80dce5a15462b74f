// tcloud devices: connect and list the account's devices as TCLOUD_GetUserData reports them.
#include <cstdio>
#include <string>

#include "commands.h"
#include "session.h"

namespace tcloud {
namespace {

// Connects to the cloud service and prints one block of text per device of the account. RunDevices
// checks the arguments, lets a Session read its settings and connect, and then takes the user data
// from the library's export table. PrintDevice formats each entry and calls ChannelText for every
// channel it shows. Settings must be read before Connect, and the user data is fetched only after
// Connect has succeeded.
const char kDevicesHelp[] =
    "usage: tcloud devices [options]\n"
    "\n"
    "Connects to the cloud service and lists the account's devices: index (what dump and\n"
    "send take), type, id, name, model, firmware and hardware versions, serial number, online\n"
    "or offline, GPS, and each CAN channel with its flags:\n"
    "  up    the channel uploads its traffic to the cloud (tcloud dump sees it)\n"
    "  down  the channel accepts frames from the cloud (tcloud send works)\n"
    "  none  neither\n"
    "  off   a can-common channel that is not enabled\n"
    "\n"
    "Example:\n"
    "  TCLOUD_PASSWORD_FILE=~/.tcloud-password tcloud devices --user alice\n";

std::string ChannelText(const DeviceEntry& entry, unsigned channel) {
    const ChannelConfig& config = entry.channels[channel];
    std::string text = std::to_string(channel);
    const bool can_common = FieldText(entry.devtype) == "can-common";
    // Enable and Type are looked at for can-common devices only. A disabled channel returns early,
    // so its upload and download flags are not shown: channel 2 gives just "2 off".
    if (can_common && config.Enable == 0) return text + " off";
    std::string flags;
    if (config.IsUpload != 0) flags += "up";
    if (config.IsDowload != 0) flags += flags.empty() ? "down" : "+down";
    if (flags.empty()) flags = "none";
    text += " " + flags;
    if (can_common) text += " (type " + std::to_string(config.Type) + ")";
    return text;
}

// The number printed is the entry's own index, not its position in the list. A status of 0 means
// online.
void PrintDevice(const DeviceEntry& entry) {
    fprintf(g_output, "device %u  %s  %s  \"%s\"  %s\n", entry.index,
            FieldText(entry.devtype).c_str(), FieldText(entry.devid).c_str(),
            FieldText(entry.devname).c_str(), entry.status == 0 ? "online" : "offline");
    fprintf(g_output, "    model %s, firmware %s, hardware %s, serial %s, owner %s, GPS %s\n",
            FieldText(entry.model).c_str(), FieldText(entry.FwVer).c_str(),
            FieldText(entry.HwVer).c_str(), FieldText(entry.Serial).c_str(),
            FieldText(entry.owner).c_str(), entry.GpsEnable != 0 ? "on" : "off");
    // The reported count is capped, so the loop stays within TARN_MAX_CHANNELS even if the device
    // data gives a larger number.
    const unsigned count =
        entry.can_count > TARN_MAX_CHANNELS ? TARN_MAX_CHANNELS : entry.can_count;
    std::string channels;
    for (unsigned channel = 0; channel < count; ++channel) {
        if (!channels.empty()) channels += ", ";
        channels += ChannelText(entry, channel);
    }
    fprintf(g_output, "    channels: %s\n", channels.empty() ? "none" : channels.c_str());
}

}  // namespace

int RunDevices(int argc, char** argv, int first) {
    const CommandShape shape{"devices", kDevicesHelp, {}, true};
    CommandLine line;
    int status = kExitOk;
    if (!StartCommand(shape, argc, argv, first, &line, &status)) return status;
    if (!line.positional().empty()) {
        fprintf(stderr, "tcloud devices: takes no arguments (tcloud devices --help)\n");
        return kExitUsage;
    }
    Session session(shape.name);
    if (!session.ReadSettings(line)) return kExitUsage;
    status = session.Connect();
    if (status != kExitOk) return status;

    const UserData* user = session.api().GetUserData(0);
    const uint32_t count =
        user->device_count > TARN_MAX_DEVICES ? TARN_MAX_DEVICES : user->device_count;
    fprintf(g_output, "account %s: %u device%s\n", FieldText(user->name).c_str(), count,
            count == 1 ? "" : "s");
    for (uint32_t i = 0; i < count; ++i) PrintDevice(user->devices[i]);
    if (count == TARN_MAX_DEVICES) {
        // The record holds no more: devices the account has beyond these are not listed.
        fprintf(stderr,
                "tcloud devices: %u devices, the most the library lists (TARN_MAX_DEVICES): any "
                "more of the account's are left out (cloud.log then says \"User device count "
                "reach limit!\")\n",
                count);
    }
    session.Close();
    return kExitOk;
}

}  // namespace tcloud
