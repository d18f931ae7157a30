"""Protocol constants of the terminal communication."""

# Seconds between interval saves of a device record.
DEVICE_UPDATE_FREQUENCY = 300

# Fingerprint algorithm versions accepted; ints too, since device records
# hold the version as an int in memory.
AVAILABLE_FP_ALG_VER = ("9", "10", "12", 9, 10, 12)
DEFAULT_FP_ALG_VER = "10"

# Options a terminal must report.
REQUIRE_OPTIONS = [
    "FingerFunOn",
    "FaceFunOn",
    "FvFunOn",
    "PvFunOn",
    "BioPhotoFun",
    "BioDataFun",
    "VisilightFun",
    "MultiBioDataSupport",
    "MultiBioPhotoSupport",
    "MultiBioVersion",
    "MaxMultiBioCount",
    "MultiBioCount",
    "IRTempDetectionFunOn",
    "MaskDetectionFunOn",
    "UserPicURLFunOn",
    "AccSupportFunList",
    "CardProtFormat",
]

# Command batches handed to a polling terminal.
MAX_CMD_BATCH_SIZE = 30
MAX_CMD_DATA_SIZE = 40960  # characters
CMD_BREAKPOINTS = frozenset({"REBOOT", "CONTROL DEVICE 0300", "CLEAR DATA"})

TERMINAL_NORMAL = 1

# Device-information names to device-record attributes. The last two name
# no attribute on purpose: their first-pass int values must stay ints.
TERMINAL_PARAMTER2MODEL = {
    "FPCount": "fp_count",
    "TransactionCount": "transaction_count",
    "UserCount": "user_count",
    "FaceCount": "face_count",
    "faceTempNumber": "face_temp_count",
    "PvCount": "pv_count",
    "pushver": "push_ver",
    "IsTFT": "is_tft",
    "IPAddress": "ip_address",
    "BioPhotoFun": "bio_photo_fun",
    "BioDataFun": "bio_data_fun",
}
