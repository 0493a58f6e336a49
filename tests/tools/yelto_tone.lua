-- yelto_tone.lua - a control script for the endpoint that plays a tone:
-- 441 Hz at half scale, 16-bit stereo at 44.1 kHz, for SECONDS seconds,
-- made here (nothing to serve). Load it with the test core and keep its
-- session open while it plays (the script ends with the session):
--   run/far python3 tests/tools/yelto_core.py load --keep 198.51.100.2 PORT tests/tools/yelto_tone.lua
-- It sends session messages the core prints: type 1 "set up", 2 "playing",
-- 3 "done" (after the tone, when it has closed its output), 9 an error.
local SECONDS, RATE, HZ = 5, 44100, 441
local fmt = {sample_type = 'pcm', sample_rate = RATE, bits_per_sample = 16, channels = 2}
local frames = SECONDS * RATE
local s = stream.new(fmt, frames + RATE)
local function send(t, text) klot.session.send_message(t, text) end

-- one period (100 frames at 441 Hz), then the whole tone from it
local period = RATE // HZ
local tone = buffer.new(frames * 4)
for i = 0, period - 1 do
  local v = math.floor(16384 * math.sin(2 * math.pi * i / period) + 0.5)
  tone:set_int16_le(i * 4, v)
  tone:set_int16_le(i * 4 + 2, v)
end
local have = period
while have < frames do
  local n = math.min(have, frames - have)
  tone:copy(0, tone, have * 4, n * 4)
  have = have + n
end

klot.output.setup(fmt, {
  on_setup = function(ok, token)
    if not ok then send(9, 'setup failed ' .. tostring(token)) return end
    send(1, 'set up')
    s:write(0, 0, 0, tone, frames)
    local start = klot.output.get_local_time(token) + 400000000
    klot.output.start(token, start, 0, s)
    send(2, 'playing')
    -- Once the tone has played, close the output: a started output reads
    -- its stream every 20 ms, and each read of a stream that has run dry
    -- is a dropout the endpoint logs.
    local timer = uv.new_timer()
    timer:start(SECONDS * 1000 + 600, 0, function()
      timer:close()
      klot.output.teardown(token)
      send(3, 'done')
    end)
  end,
  on_output_lost = function(reason) send(9, 'output lost ' .. tostring(reason)) end,
})
