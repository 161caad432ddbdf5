function [I, reason] = batch_read_image(file)
%BATCH_READ_IMAGE  An image as KEYEXTRACT(IMREAD(FILE)) sees it.
%   The image of FILE as KEYEXTRACT(IMREAD(FILE)) sees it: a grey map (PGM, grey
%   palettes) gives the grey values in the file's class, 16 bits kept; a colour
%   palette gives RGB (uint8 where the palette has 8-bit levels). A CMYK file is
%   refused (its four channels are inks, not light and alpha). A warning of the
%   decoder (a truncated or damaged file) fails the image with the decoder's words.
I = [];
trace = warning('query', 'backtrace');   % the decoder's words without the call stack
warning('off', 'backtrace');
lastwarn('');
try
  [I, map] = imread(file);
  said = lastwarn();
catch err
  restore_backtrace(trace);
  reason = ['cannot read the image: ' err.message];
  return;
end
restore_backtrace(trace);
reason = '';
if ~isempty(said)
  reason = ['the image is damaged: ' batch_text('one_line', said)];
  I = [];
  return;
end
if size(I, 3) == 4
  reason = ['a CMYK image (four channels of ink): keyextract takes grey or RGB images; ' ...
            'convert it to RGB first'];
  I = [];
  return;
end
if isempty(map)
  return;
end
grey = all(map(:, 1) == map(:, 2) & map(:, 1) == map(:, 3));
ramp = (0:size(map, 1) - 1)' / max(1, size(map, 1) - 1);
if islogical(I)
  levels = 2;
elseif isinteger(I)
  levels = double(intmax(class(I))) + 1;
else
  levels = 0;
end
if grey && size(map, 1) == levels && max(abs(map(:, 1) - ramp)) < 1e-12
  return;   % the grey levels themselves, as imread(FILE) gives them
end
index = double(I) + ~isfloat(I);   % integer images index from 0, floating ones from 1
if all(abs(round(255 * map(:)) - 255 * map(:)) < 1e-9)
  map = uint8(round(255 * map));
end
if grey
  I = reshape(map(index, 1), size(I));
else
  I = reshape(map(index, :), [size(I, 1), size(I, 2), 3]);
end
end

function restore_backtrace(trace)
if strcmp(trace.state, 'on')
  warning('on', 'backtrace');
end
end
