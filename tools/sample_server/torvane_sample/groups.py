"""The endpoint groups the server serves, in matching order.

To add a group (for example the Platform SSO endpoints), write an
EndpointGroup subclass in its own module and list it here.
"""

from .api import DeviceApi
from .control import Control
from .device import DevicePages
from .files import Downloads, IdentityProvider
from .toast import ToastPages

GROUPS = [Control, DeviceApi, DevicePages, Downloads, IdentityProvider, ToastPages]
