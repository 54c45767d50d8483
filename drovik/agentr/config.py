"""Settings of the host agent: the service's settings registry with the
agent's own defaults as one more base layer."""

from drovik.common import config as common_config
from drovik.common import joint


class Registry(common_config.Registry):
    @property
    def base_files(self):
        return super(Registry, self).base_files + [common_config.package_file(__file__, "etc", ".settings.yaml")]


class Context(joint.Context):
    """The joint RPC context of the agent daemon, with the service's OAuth token
    when the settings name a token file."""

    def __init__(self, settings):
        super(Context, self).__init__(settings.agentr.daemon)
        self.token = None
        token_file = settings.client.auth.oauth_token
        if token_file:
            from drovik.common import fs
            self.token = fs.read_settings_value_from_file(token_file)
