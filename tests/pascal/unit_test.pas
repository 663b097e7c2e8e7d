{ SPDX-License-Identifier: MIT }
{ The Pascal unit on the built library: the catalogue and its counts, the
  buffer levels and rates of closed directions, a setup through the file
  device and the rate it settled on, a setup of the client's own handle,
  counts past 2^32, and a handler that gets the lines.
    usage: unit_test FILE-DEVICE }
program unit_test;

{$mode objfpc}

uses alsaaudio, ctypes, SysUtils;

{ The client's own ALSA handle, for sound_setupDevice. }
function snd_pcm_open(out pcm: PSndPcm; name: PChar; stream, mode: cint): cint; cdecl; external 'asound';
function snd_pcm_close(pcm: PSndPcm): cint; cdecl; external 'asound';

var
  failures: Integer = 0;
  own: PSndPcm;
  lines: AnsiString = '';
  name: array[0..15] of Char;

procedure Check(condition: Boolean; const what: AnsiString);
begin
  if not condition then
  begin
    WriteLn(StdErr, 'FAIL: ', what);
    Inc(failures);
  end;
end;

procedure Collect(user: Pointer; level: cint; line: PChar); cdecl;
begin
  lines := lines + IntToStr(level) + ' ' + AnsiString(line);
end;

begin
  Check((sound_getPlaybackDeviceCount = 2) and (sound_getRecordDeviceCount = 2), 'device counts');
  sound_getPlaybackDeviceName(@name[0], 0);
  Check(AnsiString(PChar(@name[0])) = 'default', 'name 0');
  sound_getRecordDeviceName(@name[0], 5);
  Check(AnsiString(PChar(@name[0])) = 'plughw:0,0', 'name 5');
  Check((sound_getPlayBufferlen = 0) and (sound_getRecordBufferlen = 0), 'closed buffer levels');
  Check((sound_getPlaybackRate = 0) and (sound_getRecordRate = 0), 'closed rates');
  Check(sound_listPlaybackDevices >= 1, 'the device list');
  Check(sound_getListedPlaybackDeviceName(0, nil, 0) = 7, 'the length of the first name');
  Check(sound_getListedPlaybackDeviceName(0, @name[0], 4) = 7, 'a name cut short');
  Check(AnsiString(PChar(@name[0])) = 'def', 'the name cut short');
  Check(sound_listRecordDevices >= 1, 'the capture device list');

  sound_setMessageHandler(@Collect, nil);
  Check(sound_initPlayback(PChar(ParamStr(1))) = 1, 'open');
  Check(sound_setupPlaybackDevice(44100, 16, 2) = 1, 'setup');
  Check(sound_getPlaybackRate = 44100, 'settled rate');
  Check((sound_getPlaybackBufferSize = 2048) and (sound_getPlaybackPeriodSize = 64), 'settled sizes');
  Check(sound_getPlaybackUnderruns = 0, 'no underrun');
  Check(sound_getPlayBufferlen > 0, 'room in the buffer');
  sound_exitPlayback;
  Check(sound_initRecord('alsaaudio_no_such_pcm') = 0, 'unknown device');
  { Past 2^32 a count reaches the library whole, which refuses it; a 32-bit
    mapping of C's long or unsigned long would cut it to one that works. }
  Check(sound_initPlayback('null') = 1, 'open null');
  Check(sound_setupPlaybackDevice(culong(1) shl 32 + 48000, 16, 2) = 0, 'a rate past 2^32');
  Check(sound_setupPlaybackDevice(48000, 16, 2) = 1, 'setup null');
  Check(sound_outputData(nil, clong(1) shl 32) = 0, 'a length past 2^32');
  sound_exitPlayback;
  sound_setMessageHandler(nil, nil);
  Check(Pos('1 cannot set sample rate (Invalid argument)', lines) > 0, 'the rate''s line');
  Check(Pos('1 write to audio interface failed (-14) (Bad address)', lines) > 0, 'the length''s line');

  Check(snd_pcm_open(own, 'null', 0, 0) = 0, 'the client''s own handle');
  Check(sound_setupDevice(own, 44100, 16, 1) = 1, 'a setup of the client''s own handle');
  Check(sound_getPlaybackRate = 0, 'which sets no direction''s rate');
  snd_pcm_close(own);
  Check(Pos('0 opening device ''' + ParamStr(1) + ''' for playback' + #10, lines) = 1,
        'the first line: ' + lines);
  Check(Pos('0 playback audio interface freed.' + #10, lines) > 0, 'the close''s line');
  Check(Pos('2 ALSA lib ', lines) > 0, 'ALSA''s own lines');
  Check(Pos('1 cannot open audio device ''alsaaudio_no_such_pcm'' for record', lines) > 0,
        'the failure line');
  if failures > 0 then
    Halt(1);
  WriteLn('ok: the Pascal unit');
end.
