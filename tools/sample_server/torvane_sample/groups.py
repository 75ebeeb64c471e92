"""The endpoint groups the server serves, in matching order.

To add a group, write an EndpointGroup subclass in its own module (psso.py
is a small example) and list it here.
"""

from .api import DeviceApi
from .control import Control
from .device import DevicePages
from .files import Downloads, IdentityProvider
from .psso import PlatformSSO
from .toast import ToastPages

GROUPS = [Control, DeviceApi, DevicePages, Downloads, IdentityProvider, ToastPages, PlatformSSO]
