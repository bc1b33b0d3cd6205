"""Post-processing in Python: the model's first output summarised as its
shape, minimum, maximum and mean."""


class PostProcessor:
    def __init__(self, config):
        # config is the whole model-parameter document.
        self.device = config["DEVICE"][0]["DeviceType"]

    def forward(self, tensors, details):
        values = tensors[0]
        return {
            "device": self.device,
            "shape": [int(size) for size in values.shape],
            "min": float(values.min()),
            "max": float(values.max()),
            "mean": float(values.mean()),
        }
