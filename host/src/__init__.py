"""The host application's own modules (stand-ins): navigation, API base, web links."""
