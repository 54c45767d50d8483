"""Settings of the task box: the service's settings registry with the task
box's own defaults as one more base layer."""

import os

from drovik.common import config as common_config


class Registry(common_config.Registry):
    @property
    def base_files(self):
        here = os.path.dirname(os.path.abspath(__file__))
        return super(Registry, self).base_files + [os.path.join(here, "etc", ".settings.yaml")]
