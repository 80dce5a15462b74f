"""Local cloud emulator for TarnCloud: REST and credential servers, an MQTT broker under our own
configuration, and a gateway simulator. Written apart from the library: it shares no code with it,
so that the two can catch each other's mistakes about the wire formats."""
