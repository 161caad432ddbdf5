function file = keysample(name)
%KEYSAMPLE  The file name of a sample photograph that comes with keysift.
%   FILE = KEYSAMPLE(NAME) returns the full file name of the sample photograph
%   NAME: 'coffee.png' (600 x 400 RGB, a coffee cup on a wooden table; the
%   default) or 'chelsea.png' (451 x 300 RGB, a cat). It is found beside this
%   function (where the Octave package installs it) or in the data folder of
%   the source tree (data/, beside toolbox/), so examples read the photograph
%   in the same way from either; KEYSAMPLE errors when it is in neither, and
%   names the samples when NAME is none of them.
%
%   Example:
%     I = imread(keysample('coffee.png'));
%     size(I)
%
%   See also KEYDEMO, KEYEXTRACT.

if nargin < 1
  name = 'coffee.png';
end
if ~ischar(name) || size(name, 1) ~= 1
  error('keysift:keysample:badName', ...
        'keysample: NAME must be the file name of a sample photograph, e.g. ''coffee.png''');
end
samples = {'coffee.png', 'chelsea.png'};
if ~any(strcmp(name, samples))
  error('keysift:keysample:unknownName', 'keysample: there is no sample photograph ''%s''; the samples are %s', ...
        name, ['''' strjoin(samples, ''', ''') '''']);
end
here = fileparts(mfilename('fullpath'));
places = {here, fullfile(fileparts(here), 'data')};
for k = 1:numel(places)
  file = fullfile(places{k}, name);
  if exist(file, 'file') == 2
    return;
  end
end
error('keysift:keysample:notFound', 'keysample: the sample photograph %s is in neither %s nor %s', ...
      name, places{1}, places{2});
end

%!test
%! % both photographs are found, and are the images they should be
%! I = imread(keysample());
%! assert(size(I), [400 600 3]);
%! assert(strcmp(keysample(), keysample('coffee.png')));
%! assert(size(imread(keysample('chelsea.png'))), [300 451 3]);

%!error <there is no sample photograph 'lena.png'; the samples are 'coffee.png', 'chelsea.png'> keysample('lena.png')
%!error <NAME must be the file name> keysample(3)
