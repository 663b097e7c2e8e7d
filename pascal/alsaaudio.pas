{ SPDX-License-Identifier: MIT }
{ Free Pascal declarations of the alsaaudio library: the functions and the
  three constants of alsaaudio.h, with C's calling convention. Every
  TSoundBool result of the opens, setups, preparations and transfers is 1 for
  success and 0 for failure. C's long and unsigned long are clong and culong,
  which follow the target's width. Link with -Fl<dir of libalsaaudio.so>. }
unit alsaaudio;

{$mode objfpc}
{$linklib alsaaudio}

interface

uses ctypes;

type
  { The truth value, sound_bool in C: a four-byte signed int holding 1 or 0
    (not Pascal's one-byte Boolean). }
  TSoundBool = cint32;
  { ALSA's PCM handle, only ever passed through. }
  PSndPcm = Pointer;
  { Receives each line the library would write: the whole line, its newline
    included, at one of the levels below. }
  TSoundMessageHandler = procedure(user: Pointer; level: cint; line: PChar); cdecl;
  { A callback stream's times (since 1.4.0): CLOCK_MONOTONIC nanoseconds, 0
    where a direction is not in use; see sound_startCallback. }
  TSoundCallbackTime = record
    current_ns, output_ns, input_ns: UInt64;
  end;
  PSoundCallbackTime = ^TSoundCallbackTime;
  { Called for each block on the library's thread: input or output is nil
    where that direction is not in use; returns SOUND_CALLBACK_CONTINUE,
    _COMPLETE or _ABORT. Only the getters may be called from inside it. }
  TSoundCallback = function(user: Pointer; input: PByte; output: PByte; frames: culong;
    time: PSoundCallbackTime; flags: cuint): cint; cdecl;
  TSoundFinishedCallback = procedure(user: Pointer); cdecl;

const
  SOUND_CALLBACK_PLAYBACK = 1;
  SOUND_CALLBACK_RECORD = 2;
  SOUND_CALLBACK_OUTPUT_UNDERFLOW = 1;
  SOUND_CALLBACK_INPUT_OVERFLOW = 2;
  SOUND_CALLBACK_CONTINUE = 0;
  SOUND_CALLBACK_COMPLETE = 1;
  SOUND_CALLBACK_ABORT = 2;
  SOUND_MESSAGE_PROGRESS = 0;
  SOUND_MESSAGE_ERROR = 1;
  SOUND_MESSAGE_ALSA = 2;
  { The speaker of a channel, ALSA's values (sound_get*ChannelPosition). }
  SOUND_CHANNEL_UNKNOWN = 0;
  SOUND_CHANNEL_NA = 1;
  SOUND_CHANNEL_MONO = 2;
  SOUND_CHANNEL_FL = 3;
  SOUND_CHANNEL_FR = 4;
  SOUND_CHANNEL_RL = 5;
  SOUND_CHANNEL_RR = 6;
  SOUND_CHANNEL_FC = 7;
  SOUND_CHANNEL_LFE = 8;
  SOUND_CHANNEL_SL = 9;
  SOUND_CHANNEL_SR = 10;
  SOUND_CHANNEL_RC = 11;
  SOUND_CHANNEL_FLC = 12;
  SOUND_CHANNEL_FRC = 13;
  SOUND_CHANNEL_RLC = 14;
  SOUND_CHANNEL_RRC = 15;
  SOUND_CHANNEL_FLW = 16;
  SOUND_CHANNEL_FRW = 17;
  SOUND_CHANNEL_FLH = 18;
  SOUND_CHANNEL_FCH = 19;
  SOUND_CHANNEL_FRH = 20;
  SOUND_CHANNEL_TC = 21;
  SOUND_CHANNEL_TFL = 22;
  SOUND_CHANNEL_TFR = 23;
  SOUND_CHANNEL_TFC = 24;
  SOUND_CHANNEL_TRL = 25;
  SOUND_CHANNEL_TRR = 26;
  SOUND_CHANNEL_TRC = 27;
  SOUND_CHANNEL_TFLC = 28;
  SOUND_CHANNEL_TFRC = 29;
  SOUND_CHANNEL_TSL = 30;
  SOUND_CHANNEL_TSR = 31;
  SOUND_CHANNEL_LLFE = 32;
  SOUND_CHANNEL_RLFE = 33;
  SOUND_CHANNEL_BC = 34;
  SOUND_CHANNEL_BLC = 35;
  SOUND_CHANNEL_BRC = 36;

var
  { The most frames one device read or write moves: 512. }
  MAXFRAME: cint; cvar; external;
  { The device buffer size a setup asks for, in frames: 2048. }
  BUFFERSIZE: cint; cvar; external;
  { The period size a setup asks for, in frames: 64. }
  PERIODSIZE: cint; cvar; external;

{ Sends the library's lines, and ALSA's own during its calls, to handler;
  nil puts the standard streams back. Set it before any other call. }
procedure sound_setMessageHandler(handler: TSoundMessageHandler; user: Pointer); cdecl; external;
function sound_initPlayback(name: PChar): TSoundBool; cdecl; external;
function sound_initRecord(name: PChar): TSoundBool; cdecl; external;
procedure sound_exitPlayback; cdecl; external;
procedure sound_exitRecord; cdecl; external;

function sound_setupDevice(handle: PSndPcm; freq, bits, channels: culong): TSoundBool; cdecl; external;
function sound_setupPlaybackDevice(freq, bits, channels: culong): TSoundBool; cdecl; external;
function sound_setupRecordDevice(freq, bits, channels: culong): TSoundBool; cdecl; external;
function sound_setupPlaybackDeviceFloat(freq, channels: culong): TSoundBool; cdecl; external;
function sound_setupRecordDeviceFloat(freq, channels: culong): TSoundBool; cdecl; external;

function sound_play: TSoundBool; cdecl; external;
function sound_record: TSoundBool; cdecl; external;

procedure sound_enumerateDevices; cdecl; external;
function sound_getPlaybackDeviceCount: culong; cdecl; external;
function sound_getRecordDeviceCount: culong; cdecl; external;
{ name must hold at least 11 bytes. }
procedure sound_getPlaybackDeviceName(name: PChar; index: culong); cdecl; external;
procedure sound_getRecordDeviceName(name: PChar; index: culong); cdecl; external;

{ len counts frames; data holds len times the frame size of the last setup. }
function sound_outputData(data: PByte; len: clong): TSoundBool; cdecl; external;
{ Blocks until what was played has been played; 1 then. }
function sound_drainPlayback: TSoundBool; cdecl; external;
function sound_getPlayBufferlen: culong; cdecl; external;
{ The rate the last successful setup settled on; 0 when closed or not set up. }
function sound_getPlaybackRate: culong; cdecl; external;
function sound_getRecordRate: culong; cdecl; external;
function sound_getPlaybackChannelPosition(channel: culong): culong; cdecl; external;
function sound_getRecordChannelPosition(channel: culong): culong; cdecl; external;
{ The failure and ALSA lines of the calling thread's last call; copied as the listed names are. }
function sound_getLastMessages(buf: PChar; size: culong): culong; cdecl; external;
{ The id of the direction's open stream, new at each open; 0 when closed. }
function sound_getPlaybackStream: culong; cdecl; external;
function sound_getRecordStream: culong; cdecl; external;
{ Sleeps ms * 100 nanoseconds: the unit is 100 ns, not a millisecond. }
procedure sound_sleep(ms: cint); cdecl; external;
function sound_inputData(data: PByte; len: clong): TSoundBool; cdecl; external;
function sound_getRecordBufferlen: culong; cdecl; external;

{ The buffer and period the next setups ask for, in microseconds (since
  1.3.0); 0, 0 for the library's shape. Then the sizes in frames the last
  successful setup settled on, and the underruns and overruns counted since. }
function sound_setPlaybackBufferTime(buffer_us, period_us: culong): TSoundBool; cdecl; external;
function sound_setRecordBufferTime(buffer_us, period_us: culong): TSoundBool; cdecl; external;
{ How long, in milliseconds, a transfer waits for its sound server to come
  back once it is gone, taken by the next setup; 0 fails it as before. }
function sound_setPlaybackReconnect(ms: culong): TSoundBool; cdecl; external;
function sound_setRecordReconnect(ms: culong): TSoundBool; cdecl; external;
function sound_getPlaybackBufferSize: culong; cdecl; external;
function sound_getPlaybackPeriodSize: culong; cdecl; external;
function sound_getRecordBufferSize: culong; cdecl; external;
function sound_getRecordPeriodSize: culong; cdecl; external;
function sound_getPlaybackUnderruns: culong; cdecl; external;
function sound_getRecordOverruns: culong; cdecl; external;
{ Where the sound is in time: frames queued, or captured and not read; frames heard and when. }
function sound_getPlaybackDelay(frames: PUInt64): TSoundBool; cdecl; external;
function sound_getRecordDelay(frames: PUInt64): TSoundBool; cdecl; external;
function sound_getPlaybackPosition(frames: PUInt64; at_ns: PUInt64): TSoundBool; cdecl; external;

{ The real device list (since 1.3.0): a new list of a direction and its
  number of entries; a getter copies at most size bytes of entry index,
  NUL-terminated, and returns the whole length without the NUL. }
function sound_listPlaybackDevices: culong; cdecl; external;
function sound_listRecordDevices: culong; cdecl; external;
function sound_getListedPlaybackDeviceName(index: culong; buf: PChar; size: culong): culong; cdecl; external;
function sound_getListedPlaybackDeviceDescription(index: culong; buf: PChar; size: culong): culong; cdecl; external;
function sound_getListedRecordDeviceName(index: culong; buf: PChar; size: culong): culong; cdecl; external;
function sound_getListedRecordDeviceDescription(index: culong; buf: PChar; size: culong): culong; cdecl; external;

{ Callback streams and the looks that never wait (since 1.4.0). }
function sound_startCallback(directions: cuint; callback: TSoundCallback; finished: TSoundFinishedCallback;
  user: Pointer; frames: culong): TSoundBool; cdecl; external;
function sound_stopCallback(directions: cuint): TSoundBool; cdecl; external;
function sound_abortCallback(directions: cuint): TSoundBool; cdecl; external;
function sound_isCallbackActive(directions: cuint): TSoundBool; cdecl; external;
function sound_getPlaybackAvailable(frames: PUInt64): TSoundBool; cdecl; external;
function sound_getRecordAvailable(frames: PUInt64): TSoundBool; cdecl; external;

implementation

end.
